# Joins the kernel program's source files, in the order given, into one C++
# translation unit that carries the text as a constant string.
# Inputs: PARTS (the *.cu files separated by '|'), OUT (generated .cpp),
# OUT_INC (the joined text itself, which the tests' emulator compiles as C++).
string(REPLACE "|" ";" parts "${PARTS}")
set(text "")
foreach(part ${parts})
  file(READ "${part}" chunk)
  string(APPEND text "${chunk}")
endforeach()
set(content "// Generated from zodi-gpu/src/cuda/program/*.cu; do not edit.\n#include <string>\n\nnamespace zodi_gpu::cuda {\n\nconst std::string& kernel_program_text() {\n  static const std::string text = R\"zodi_kernels(${text})zodi_kernels\";\n  return text;\n}\n\n}  // namespace zodi_gpu::cuda\n")
function(write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()
write_if_changed("${OUT}" "${content}")
write_if_changed("${OUT_INC}" "${text}")
