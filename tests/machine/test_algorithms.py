"""Each memory test alone in the image: one pass over 64 MB on one CPU ends
with the PASS banner and no error counted."""

import re

import pytest

# Seconds a first pass may take under TCG; bit fade waits 4 x 40 s, rowhammer
# spends 8 s per window.
LIMIT = {10: 420, 11: 240}


@pytest.mark.parametrize('test', range(12))
def test_each_test_runs_to_its_end_without_errors(boot, test):
    m = boot('kernel', memory=64, append=f'nopause nobench testlist={test}')
    m.wait_screen(r'Press any key to remove this banner', timeout=LIMIT.get(test, 180))
    lines = m.screen()
    assert lines[13][23:59] == '######      ##      #####    #####  ', '\n'.join(lines)
    assert re.search(r'Errors: 0\b', lines[8]), lines[8]
    assert re.search(r'Pass: +[1-9]', lines[8]), lines[8]
    m.send_key('esc')
