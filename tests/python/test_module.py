import subprocess
import sys
import os


def test_build_attributes(vp):
    assert vp.__native_build_profile__ == "release"
    assert vp.__native_cuda_enabled__ is True
    assert vp.__all__[:2] == ["__native_build_profile__", "__native_cuda_enabled__"]
    assert vp.__doc__ == ""


def test_second_initialisation_fails(vp):
    code = (
        "import sys, vorn_py\n"
        "del sys.modules['vorn_py']\n"
        "try:\n"
        "    import vorn_py\n"
        "except ImportError as e:\n"
        "    print('ImportError', e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.startswith("ImportError"), out.stderr
