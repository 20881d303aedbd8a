"""The status screen in the image: frame and live fields on VGA, the serial
terminal's repaint of the changing fields, the dark colours, and Escape."""

import re

from qemu import decode_screen

TITLE = 'Dravikscan v9.10'
ARGS = 'nopause nobench testlist=1 '


def test_status_screen_runs_and_mirrors_to_serial(boot):
    m = boot('kernel', memory=64, append=ARGS + 'console=ttyS0,115200')
    m.wait_screen(r'Status: Testing', timeout=60)
    m.wait_screen(r'Time:  0:00:0[3-9]', timeout=60)
    lines, attrs = decode_screen(m.screen_raw())
    assert lines[0].startswith('      ' + TITLE)
    assert lines[1].startswith('CLK/Temp:') and lines[1][28] == '\u2502'
    assert lines[3][30:37] == 'Test #1'
    assert re.match(r'CPU: .{21}SMP: .{11}\u2502 Time: +\d+:\d\d:\d\d  Status: (Testing|Pass   )  [|/\\-]',
                    lines[7]), lines[7]
    assert lines[8].startswith('Using: ')
    assert lines[24].startswith(' <ESC> Exit  <F1> Configuration  <Space> Scroll Lock')
    assert attrs[1][0] == 0x17 and attrs[0][0] == 0x70 and attrs[0][15] == 0x74
    assert attrs[24][0] == 0x71
    # The terminal was cleared and painted whole once, then gets the rows of
    # the time field again as it changes.
    out = m.serial_output()
    assert '\x1b[2J' in out
    assert out.count('\x1b[1;1H') >= 1
    times = re.findall(r'\x1b\[8;1HCPU: .*?Time: +(\d+:\d\d:\d\d)', out)
    assert len(set(times)) >= 2, times


def test_dark_colours_and_escape_reboots(boot):
    m = boot('kernel', memory=64, append=ARGS + 'dark')
    m.wait_screen(r'Status: Testing', timeout=60)
    lines, attrs = decode_screen(m.screen_raw())
    assert attrs[1][0] == 0x07          # light grey on black
    assert attrs[0][0] == 0x70 and attrs[0][15] == 0x74
    assert attrs[24][0] == 0x70         # black on light grey footer
    m.send_key('esc')   # asks first while testing
    m.wait_screen(r'Press Escape again to reboot', timeout=30)
    m.send_key('esc')
    m.wait_reset(timeout=30)


def test_pass_banner_is_removed_by_a_key_that_does_nothing_else(boot):
    m = boot('kernel', memory=64, append=ARGS)
    m.wait_screen(r'Press any key to remove this banner', timeout=90)
    lines = m.screen()
    assert lines[13][23:59] == '######      ##      #####    #####  '
    m.send_key('esc')
    m.wait_screen(r'^(?![\s\S]*Press any key to remove this banner)', timeout=10)
    # The Escape only took the banner away: testing goes on, and no banner
    # comes back at the end of the next passes.
    m.wait_screen(r'Pass: +[3-9]', timeout=90)
    assert m.running()
    assert 'Press any key' not in m.screen_text()
    m.send_key('esc')   # asks first while testing
    m.wait_screen(r'Press Escape again to reboot', timeout=30)
    m.send_key('esc')
    m.wait_reset(timeout=30)
