"""Every public function and method survives wrong input with a host exception."""
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import inspect, sys
    import numpy as np
    import vexo_utils as vu

    BAD = [None, 0, -1, 2.5, "", "missing/file.json", [], {}, (1, 2), object(),
           np.zeros((2, 2, 2)), np.zeros((0,)), np.array(["a"]), {"Box0": None}, [[1, 2], [3]]]
    instances = {vu.VideoMetadata: vu.VideoMetadata("missing", ["x"]), vu.VideoProcessor: vu.VideoProcessor(),
                 vu.Mask_Refinement: vu.Mask_Refinement()}
    function_type = type(vu.intersection_between_masks)

    def targets():
        for name, value in vars(vu).items():
            if isinstance(value, function_type):
                yield name, value, 0
            elif isinstance(value, type) and value in instances:
                for attr, method in vars(value).items():
                    if isinstance(method, function_type) and attr != "__init__":
                        yield name + "." + attr, getattr(instances[value], attr), 1

    calls = 0
    for name, func, bound in targets():
        params = list(inspect.signature(func).parameters.values())
        required = [p for p in params if p.default is inspect.Parameter.empty]
        for bad in BAD:
            for args in ([bad] * len(required), [bad] * len(params)):
                try:
                    func(*args)
                except Exception:
                    pass
                calls += 1
    print("done", calls, file=sys.stderr)
""")


def test_every_function_raises_instead_of_crashing(tmp_path):
    result = subprocess.run([sys.executable, "-c", SCRIPT], cwd=tmp_path, capture_output=True, text=True,
                            timeout=900)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stderr.strip().splitlines()[-1].startswith("done")
