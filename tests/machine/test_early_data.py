"""Code that runs before start-up clears the uninitialised data keeps its
variables in the initialised data: a loader entering through the EFI
hand-over entry need not zero the memory past the file, so anything read
there could hold stale bytes (the EFI set-up's debug switch, its saved
system-table pointer)."""

import os
import subprocess

import pytest

# The objects of the path from the EFI entries to the clearing: the EFI
# set-up, the memory-map conversion it calls, and the self-relocation.
EARLY_OBJECTS = [
    'src/platform/x86/efi_setup.cpp.o',
    'src/startup/efi_map.cpp.o',
    'src/startup/relocation.cpp.o',
]


@pytest.mark.parametrize('name', EARLY_OBJECTS)
def test_early_code_has_no_uninitialised_data(image, name):
    path = os.path.join(os.path.dirname(image), 'CMakeFiles', 'drvk_objs.dir', name)
    if not os.path.exists(path):
        pytest.skip(f'no object {path}')
    symbols = subprocess.run(['nm', path], capture_output=True, text=True, check=True).stdout
    # b/B: uninitialised data; C: a common symbol, which ends up there too.
    bss = [line for line in symbols.splitlines()
           if len(line.split()) == 3 and line.split()[1] in 'bBC']
    assert bss == [], f'{name} keeps variables in the uninitialised data: {bss}'
