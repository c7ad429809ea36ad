"""Memory running out inside a call, from Python as a user meets it: under
the failing allocator (allocation_failures.py), a sample of the allocations
of a structural TOF refinement, a CW Rietveld run, a TOF Le Bail run, a
Pawley run, the save and load of a project bundle and one call or two of
each other kind of entry (allocation_scenarios.py) each ends in MemoryError
(with the module's own text) or in the result of a clean run, bit for bit,
and the next run gives that result again; and a size that overflows before
anything is allocated stays the ValueError of a refused input while the same
work failing its allocation is a MemoryError."""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from velkarinth._core import smooth_bruckner

from allocation_failures import sweep

# Each sweep runs about this many points, evenly spread over the call's
# allocations (the full sweeps, stride 1, are run by hand). The validations
# make some 200,000 allocations in half a second: a few points, without the
# clean run after each, keep them to seconds.
SWEEPS = [("structural_tof", 60), ("cw_rietveld", 120), ("tof_lebail", 40), ("pawley", 120), ("project", 90),
          ("powder_file", 15), ("powder_text", 15), ("tof_powder_file", 15), ("tof_powder_text", 15),
          ("tof_instrument_file", 15), ("tof_instrument_text", 15), ("cif_text", 60), ("phase_calculate", 25),
          ("phase_linearize", 40), ("reflection_generator", 25), ("tof_accumulation", 25), ("execution_policy", 20),
          ("tof_pawley_save", 60), ("rietveld_project_load", 90), ("lebail_validation", 3),
          ("qarr_validation", 3)]
WITHOUT_CHECK_AFTER = {"lebail_validation", "qarr_validation"}


@pytest.mark.parametrize("scenario, samples", SWEEPS, ids=[name for name, _ in SWEEPS])
def test_a_failed_allocation_ends_in_memory_error_or_the_clean_result(scenario, samples):
    swept = sweep(f"allocation_scenarios:{scenario}", samples=samples,
                  check_after=scenario not in WITHOUT_CHECK_AFTER)
    assert swept.points >= samples // 2, swept.summary()
    assert not swept.faults, f"{swept.summary()}\nfirst faults: {swept.faults[:3]}"


# Under an address-space limit, a smoothing window of 2^31 − 1 samples each
# side asks for 32 GiB of work buffer, which cannot be had.
BRUCKNER_CHILD = textwrap.dedent("""
    import json, resource
    import numpy as np
    from velkarinth._core import smooth_bruckner

    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    try:
        smooth_bruckner(np.ones(10), 2**31 - 1, 1)
    except Exception as error:
        print(json.dumps([type(error).__name__, str(error)]))
""")


def test_a_size_past_the_limits_is_a_value_error_and_a_failed_allocation_a_memory_error():
    with pytest.raises(ValueError) as raised:
        smooth_bruckner(np.ones(10), 2**62, 1)
    assert raised.value.args == ("background smoothing size overflow",)
    process = subprocess.run([sys.executable, "-c", BRUCKNER_CHILD], capture_output=True, text=True, timeout=60)
    assert process.returncode == 0, process.stderr
    assert json.loads(process.stdout) == ["MemoryError", "background smoothing work buffer allocation failed"]
