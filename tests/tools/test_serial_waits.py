"""The machine harness's serial wait: an event-log line counts once it has
ended, other output as soon as it matches."""

import os
import re
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'machine'))
from qemu import search_whole_log_lines  # noqa: E402


@pytest.mark.parametrize('out, pattern, found', [
    # Half an event line: the fields after the match are still on the wire.
    ('DVLOG ts=1.0 ev=error type=da', r'ev=error ', False),
    ('DVLOG ts=1.0 ev=error type=data addr=0x1\r\n', r'ev=error ', True),
    ('x\r\nDVLOG ts=1.0 ev=done passes=1', r'ev=done ', False),
    # A pattern that itself ends the line.
    ('DVLOG ts=1.0 ev=done passes=1\r\n', r'passes=1\r\n', True),
    # Output that is not the event log: a prompt never ends its line.
    ('boot: ', r'boot: ', True),
    ('no match\r\n', r'ev=done', False),
])
def test_event_lines_are_matched_whole(out, pattern, found):
    assert bool(search_whole_log_lines(re.compile(pattern), out)) == found
