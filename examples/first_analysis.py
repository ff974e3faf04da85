"""First look at vorn_py: what the installed module offers."""
import vorn_py

print("vorn_py", vorn_py.__file__)
print("build profile:", vorn_py.__native_build_profile__)
print("CUDA enabled:", vorn_py.__native_cuda_enabled__)
print("exports:", len(vorn_py.__all__))
