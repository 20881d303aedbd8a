"""The configuration menu in the image: opened with F1 from the running
test, by PS/2 keys and by escape sequences on the serial console; a changed
test selection restarts the run with the new tests; Escape at the start-up
prompt reboots."""

import re

ARGS = 'nopause nobench testlist=1,2 '
TEST_FIELD = r'Test # ?{}\b'


def selection_row(m):
    """The tests' states as the list shows them (row 6 + t: number, "on" or
    "off", name): "*" for on, "." for off."""
    lines = m.screen()
    return ''.join({'on ': '*', 'off': '.'}.get(lines[6 + t][34:37], '?') for t in range(12))


def list_row(number, state):
    """A regular expression for test `number`'s row of the list."""
    return r'\b{} +{} +[A-Z]'.format(number, state)


def test_menu_by_ps2_keys_restarts_with_the_new_selection(boot):
    m = boot('kernel', memory=64, append=ARGS)
    m.wait_screen(r'Status: Testing', timeout=60)
    m.send_key('f1')
    m.wait_screen(r'Settings:', timeout=30)
    lines = m.screen()
    assert lines[6][26:46] == '<F1>  Test selection'
    assert lines[10][26:49] == '<F5>  Skip current test'
    m.send_key('f1')
    m.wait_screen(r'Test Selection:', timeout=10)
    # The title is drawn before the list of tests.
    m.wait_screen(r'11  off  Rowhammer, Blacksmith-style', timeout=10)
    assert selection_row(m) == '.**.........'
    assert m.screen()[8][30:73] == ' 2  on   Address test, own address + window'
    m.send_key('f3')
    m.wait_screen(r'Enter test #', timeout=10)
    m.send_key('3')
    m.send_key('ret')
    m.wait_screen(list_row(3, 'on'), timeout=10)
    assert selection_row(m) == '.***........'
    m.send_key('f2')
    m.wait_screen(r'Enter test #', timeout=10)
    m.send_key('1')
    m.send_key('ret')
    m.wait_screen(list_row(1, 'off'), timeout=10)
    assert selection_row(m) == '..**........'
    m.send_key('f10')
    m.wait_screen(r'Settings:', timeout=10)
    m.send_key('f10')
    m.wait_screen(r'^(?![\s\S]*Settings:)', timeout=10)
    # The run begins again and reaches test 3, which was not selected before.
    m.wait_screen(TEST_FIELD.format(3), timeout=90)
    # Test 2 has ended: the time left in the (quick) pass is estimated, on
    # the frame line under the progress bars.
    m.wait_screen(r'about \d+:\d\d:\d\d left in quick pass', timeout=60)
    assert re.search(r'\u2500 about \d+:\d\d:\d\d left in quick pass \u2500', m.screen()[6])
    assert m.running()
    m.send_key('esc')
    m.wait_screen(r'Press Escape again to reboot', timeout=30)
    m.send_key('esc')
    m.wait_reset(timeout=30)


def test_menu_by_serial_escape_sequences(boot):
    m = boot('kernel', memory=64, append=ARGS + 'console=ttyS0,115200')
    m.wait_screen(r'Status: Testing', timeout=60)
    m.send_serial('\x1bOP')                  # F1 (SS3 form)
    m.wait_screen(r'Settings:', timeout=30)
    m.wait_serial(r'Settings:', timeout=10)  # the menu is painted on the terminal
    m.send_serial('\x1b[11~')                # F1 (CSI form): test selection
    m.wait_screen(r'Test Selection:', timeout=10)
    m.send_serial('\x1b[13~')                # F3: add one test
    m.wait_serial(r'Enter test #', timeout=10)
    m.send_serial('3\r')
    m.wait_screen(list_row(3, 'on'), timeout=10)
    assert selection_row(m) == '.***........'
    m.send_serial('\x1b[21~')                # F10
    m.wait_screen(r'Settings:', timeout=10)
    m.send_serial('\x1b[21~')                # F10: leave
    m.wait_screen(r'^(?![\s\S]*Settings:)', timeout=10)
    m.wait_screen(TEST_FIELD.format(3), timeout=90)
    assert m.running()


def test_escape_at_the_startup_prompt_reboots(boot):
    m = boot('kernel', memory=64, append='nobench testlist=1')
    # One processor: nothing to switch, so no F2 is offered.
    m.wait_screen(r'Press <F1> to configure, <Enter> to start testing', timeout=60)
    m.send_key('esc')
    m.wait_reset(timeout=30)   # the reset ends QEMU (-no-reboot)


def test_a_test_list_change_after_errors_keeps_them(image, tmp_path):
    """A cell stuck at 0 fails the first run; the test list is then changed
    in the menu (and the cell mends): the new run finds nothing, yet the log
    has the restart with the first run's errors, the boot ends "fail", and
    the screen says what the earlier run found."""
    import re
    import subprocess
    import sys

    from test_diagnosis import STUCK_AT_0, ram_file
    from test_whole_run import start

    memory = 32
    cell, bit = 0x1800000 + 0x5A4, 13
    path, backend = ram_file(tmp_path, memory)
    helper = subprocess.Popen([sys.executable, '-c', STUCK_AT_0, str(path), str(cell + bit // 8),
                               str(1 << (bit % 8))])
    try:
        with start(image, 'nopause nobench log=ttyS0 maxpasses=1 testlist=4', memory, backend,
                   name='drvk-restart') as m:
            m.wait_serial(r'ev=error type=data test=4 ', timeout=180)
            m.send_key('f1')
            m.wait_screen(r'Settings:', timeout=60)
            m.send_key('f1')
            m.wait_screen(r'Test Selection:', timeout=10)
            m.send_key('f3')
            m.wait_screen(r'Enter test #', timeout=10)
            m.send_key('1')
            m.send_key('ret')
            m.wait_screen(list_row(1, 'on'), timeout=10)
            assert selection_row(m) == '.*..*.......'
            m.send_key('f2')
            m.wait_screen(r'Enter test #', timeout=10)
            m.send_key('4')
            m.send_key('ret')
            m.wait_screen(list_row(4, 'off'), timeout=10)
            assert selection_row(m) == '.*..........'
            helper.kill()
            helper.wait()
            m.send_key('f10')
            m.wait_screen(r'Settings:', timeout=10)
            m.send_key('f10')
            m.wait_reset(timeout=300)
            serial = m.serial_output()
            restart = re.search(r'ev=restart errors=(\d+)\r\n', serial)
            assert restart and int(restart.group(1)) > 0, serial
            n = restart.group(1)
            assert serial.index('ev=error type=data test=4 ') < restart.start()
            assert re.search(r'ev=test_start test=1 ', serial[restart.end():]), serial
            assert f'ev=pass_end pass=0 errors=0 status=fail earlier_errors={n}\r\n' in serial, serial
            assert 'ev=done passes=1 status=fail\r\n' in serial, serial
            assert 'status=pass' not in serial, serial
            lines = m.screen()
            assert f' earlier run had {n} errors ' in lines[9], '\n'.join(lines)
    finally:
        helper.kill()
        helper.wait()
