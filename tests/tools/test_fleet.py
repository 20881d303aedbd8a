"""The fleet harness over recorded and made-up event logs: which lines count,
the verdict each log leads to, silence, the sources and the reports."""

import importlib.machinery
import importlib.util
import io
import json
import os
import socket
import threading
import time
import xml.etree.ElementTree as ET

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..', '..')
FIXTURES = os.path.join(ROOT, 'tests', 'fixtures', 'fleet')


def load_fleet():
    path = os.path.join(ROOT, 'tools', 'drvk-fleet')
    loader = importlib.machinery.SourceFileLoader('drvk_fleet', path)
    spec = importlib.util.spec_from_loader('drvk_fleet', loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


fleet = load_fleet()

ERROR = ('DVLOG ts=3.4 ev=error type=data test=4 cpu=1 addr=0x6000005a4 '
         'expect=0xffffffff actual=0xffffdfff')


@pytest.mark.parametrize('line, expect', [
    ('DVLOG ts=2.1 ev=pass_end pass=0 errors=0 status=pass\r',
     ('pass_end', {'pass': '0', 'errors': '0', 'status': 'pass'}, 2.1)),
    # Screen output or a console server's noise before the tag on one line.
    ('\x1b[7m Pass 12% \x1b[0mDVLOG ts=0.0 ev=test_start test=4 name="Moving inversions, 1s & 0s"',
     ('test_start', {'test': '4', 'name': 'Moving inversions, 1s & 0s'}, 0.0)),
    (ERROR, ('error', {'type': 'data', 'test': '4', 'cpu': '1', 'addr': '0x6000005a4',
                       'expect': '0xffffffff', 'actual': '0xffffdfff'}, 3.4)),
    # A line the program cut at 253 characters keeps what it has.
    (('DVLOG ts=0.0 ev=spd slot=0 size_mb=8192 type=DDR4 freq=3200 ecc=0 sku="' + 'A' * 200)[:253],
     ('spd', {'slot': '0', 'size_mb': '8192', 'type': 'DDR4', 'freq': '3200', 'ecc': '0',
              'sku': 'A' * 182}, 0.0)),
    # Cut by noise: a field missing or a value malformed is not an event...
    ('DVLOG ts=9.0 ev=tick pass=0 pass_pct=4', None),
    ('DVLOG ts=9.0 ev=done passes=1 status=pa', None),
    ('DVLOG ts=9.0 ev=pass_end pass=0 errors=0 status=pass\x1b[2J', None),
    # ...but an error line that cannot be read still means an error.
    ('DVLOG ts=3.4 ev=error type=data test=4 cpu=1 addr=0x60', ('damaged-error', {}, None)),
    (ERROR + ' ' + 'x' * 200, ('damaged-error', {}, None)),
    # Longer than the program ever writes: not one of its lines.
    ('DVLOG ts=1.0 ev=info cpu="' + 'x' * 260 + '"', None),
    ('DVLOG ts=1.0 ev=reboot now=1', None),
    ('DVLOG ts=9.1 ev=saved file=DRVKX_03.TXT', ('saved', {'file': 'DRVKX_03.TXT'}, 9.1)),
    ('DVLOG ts=9.1 ev=save_failed reason=no_drive', ('save_failed', {'reason': 'no_drive'}, 9.1)),
    ('DVLOG ts=9.1 ev=saved file=REPORT.TXT', None),
    ('DVLOG ts=5.0 ev=restart errors=3', ('restart', {'errors': '3'}, 5.0)),
    ('DVLOG ts=5.0 ev=restart', None),
    ('Dravikscan v9.10', None),
    ('', None),
])
def test_which_lines_count(line, expect):
    assert fleet.parse_line(line) == expect


def fixture(name):
    with open(os.path.join(FIXTURES, name), 'rb') as f:
        return f.read().decode('latin-1')


HEAD = ('DVLOG ts=0.0 ev=start version=9.10.0b63170 arch=x32\r\n'
        'DVLOG ts=0.0 ev=info mem_mb=63\r\n'
        'DVLOG ts=0.0 ev=pass_start pass=0\r\n'
        'DVLOG ts=0.0 ev=test_start test=4 name="Moving inversions, 1s & 0s"\r\n')
FAIL_TAIL = (ERROR + '\r\n'
             'DVLOG ts=4.0 ev=test_end test=4 errors=3\r\n'
             'DVLOG ts=4.0 ev=pass_end pass=0 errors=3 status=fail\r\n'
             'DVLOG ts=4.0 ev=done passes=1 status=fail\r\n')
PASS_TAIL = ('DVLOG ts=2.1 ev=test_end test=4 errors=0\r\n'
             'DVLOG ts=2.1 ev=pass_end pass=0 errors=0 status=pass\r\n'
             'DVLOG ts=2.1 ev=done passes=1 status=pass\r\n')


@pytest.mark.parametrize('log, verdict, last_error, problems', [
    (fixture('pass_netboot.log'), 'pass', None, []),
    (HEAD + FAIL_TAIL, 'fail', '0x6000005a4', []),
    # Screen repaint and noise between and inside lines change nothing.
    ('\x1b[2J\x1b[1;1H      Dravikscan\r\n' + HEAD.replace('\r\n', '\r\n\x1b[0m junk \r\n')
     + 'DVLOG ts=1.0 ev=tick pass=0 pass_pct=50 test=4 test_pct=50 errors=0\r\n' + PASS_TAIL,
     'pass', None, []),
    # The log contradicts itself: never a pass.
    (HEAD + ERROR + '\r\n' + PASS_TAIL, 'inconsistent', '0x6000005a4',
     ['pass 0 status=pass after an error line', 'done status=pass after an error',
      'done status=pass without a completed pass']),
    (HEAD + 'DVLOG ts=2.1 ev=done passes=1 status=pass\r\n', 'inconsistent', None,
     ['done status=pass without a completed pass',
      'done passes=1 but 0 pass_end lines were seen']),
    (HEAD + 'DVLOG ts=4.0 ev=tick pass=0 pass_pct=50 test=4 test_pct=50 errors=2\r\n' + PASS_TAIL,
     'inconsistent', None, ['done status=pass after an error']),
    # A damaged error line followed by a pass claim.
    (HEAD + 'DVLOG ts=3.4 ev=error type=data te\r\n' + PASS_TAIL, 'inconsistent', None,
     ['pass 0 status=pass after an error line', 'done status=pass after an error',
      'done status=pass without a completed pass']),
    # No verdict yet.
    (HEAD, 'running', None, []),
    # Memory the run could not reach: never a plain pass. A CPU left out is
    # a warning only.
    (HEAD + 'DVLOG ts=2.0 ev=warning msg="64 MB not tested (no mapping)" untested_mb=64\r\n' + PASS_TAIL,
     'partial', None, []),
    (HEAD + 'DVLOG ts=0.1 ev=warning msg="CPU 2 failed to start, left out" cpu=2\r\n' + PASS_TAIL,
     'pass', None, []),
    # A settings change restarted the run after errors: the new run found
    # nothing, and the machine still failed.
    (HEAD + ERROR + '\r\nDVLOG ts=5.0 ev=restart errors=3\r\n'
     + HEAD.split('\r\n', 2)[2]
     + 'DVLOG ts=9.0 ev=test_end test=4 errors=0\r\n'
     'DVLOG ts=9.0 ev=pass_end pass=0 errors=0 status=fail earlier_errors=3\r\n'
     'DVLOG ts=9.0 ev=done passes=1 status=fail\r\n', 'fail', '0x6000005a4', []),
    # A restart's errors followed by a pass claim (its error line lost).
    (HEAD + 'DVLOG ts=5.0 ev=restart errors=3\r\n' + PASS_TAIL, 'inconsistent', None,
     ['pass 0 status=pass after a restart with errors', 'done status=pass after an error',
      'done status=pass without a completed pass']),
])
def test_verdict_of_a_log(log, verdict, last_error, problems):
    m = fleet.Machine('m', 'm.log')
    for line in log.split('\n'):
        m.feed_line(line)
    assert m.verdict() == verdict
    assert m.last_error == last_error
    assert m.inconsistencies == problems


def test_how_the_machine_tested_and_where_its_report_went():
    """The identity's CPU, mode and memory lines and the unattended save are
    shown with the machine and kept in the summary."""
    head = HEAD.replace('ev=info mem_mb=63\r\n', 'ev=info mem_mb=63\r\n'
                        'DVLOG ts=0.0 ev=info cpus=1 mode=SEQ cpus_found=64\r\n'
                        'DVLOG ts=0.0 ev=info test_mb=62 range=0x0-0x4000000\r\n')
    saved = FAIL_TAIL.replace('status=fail\r\nDVLOG ts=4.0 ev=done',
                              'status=fail\r\nDVLOG ts=4.0 ev=saved file=DRVKX_02.TXT\r\nDVLOG ts=4.0 ev=done')
    m = fleet.Machine('m', 'm.log')
    for line in (head + saved).split('\n'):
        m.feed_line(line)
    assert m.verdict() == 'fail'
    line = m.status_line()
    assert 'cpus 1/64 SEQ' in line and 'tested 62 MB' in line and 'report DRVKX_02.TXT' in line, line
    doc = m.summary()
    assert (doc['cpus'], doc['cpus_found'], doc['mode'], doc['test_mb'], doc['report']) == \
        ('1', '64', 'SEQ', '62', 'DRVKX_02.TXT')

    m = fleet.Machine('m', 'm.log')
    for line in (HEAD + PASS_TAIL.replace('status=pass\r\nDVLOG ts=2.1 ev=done',
                                          'status=pass\r\nDVLOG ts=2.1 ev=save_failed reason=not_fat'
                                          '\r\nDVLOG ts=2.1 ev=done')).split('\n'):
        m.feed_line(line)
    assert m.verdict() == 'pass'   # a failed save is no memory error
    assert 'not saved: not_fat' in m.status_line() and m.summary()['save_failures'] == ['not_fat']
    assert 'cpus' not in m.status_line()   # an older program without the lines


def test_a_later_boot_does_not_change_the_verdict():
    m = fleet.Machine('m', 'm.log')
    for line in (HEAD + FAIL_TAIL + HEAD + PASS_TAIL).split('\n'):
        m.feed_line(line)
    assert m.verdict() == 'fail' and m.passes == 1


def test_files_commands_and_tcp_followed_to_their_verdicts(tmp_path):
    """Three machines at once: a file written as the run goes, a command's
    output and a TCP serial line; then the reports."""
    growing = tmp_path / 'rack1.log'
    growing.write_text(HEAD)
    failed = tmp_path / 'failed.txt'
    failed.write_text(HEAD + FAIL_TAIL)
    server = socket.socket()
    server.bind(('127.0.0.1', 0))
    server.listen(1)
    port = server.getsockname()[1]

    def serve():
        conn, _ = server.accept()
        with conn:
            conn.sendall((HEAD + 'noise\r\n').encode())
            time.sleep(0.3)
            conn.sendall(PASS_TAIL.encode())
            time.sleep(0.5)

    threading.Thread(target=serve, daemon=True).start()

    def finish():
        time.sleep(0.5)
        with open(growing, 'a') as f:
            f.write(PASS_TAIL)

    threading.Thread(target=finish, daemon=True).start()
    out = io.StringIO()
    machines = fleet.follow([str(growing), f'cmd:cat {failed}', f'tcp:127.0.0.1:{port}'],
                            silence=20, out=out)
    assert [(m.name, m.verdict()) for m in machines] == [
        ('rack1.log', 'pass'), ('cat', 'fail'), (f'127.0.0.1:{port}', 'pass')]
    assert 'errors 3' in out.getvalue() and 'last 0x6000005a4' in out.getvalue()
    server.close()

    jpath, xpath = tmp_path / 'sum.json', tmp_path / 'junit.xml'
    fleet.write_json(jpath, machines, 1)
    fleet.write_junit(xpath, machines)
    doc = json.loads(jpath.read_text())
    assert doc['passed'] == 2 and doc['total'] == 3 and doc['exit_status'] == 1
    assert doc['machines'][1]['error_lines'] == [ERROR]
    suite = ET.parse(xpath).getroot()
    assert (suite.get('tests'), suite.get('failures'), suite.get('errors')) == ('3', '1', '0')
    failure = suite.findall('testcase')[1].find('failure')
    assert ERROR in failure.text


def test_silence_is_a_hang_and_the_exit_status_says_so(tmp_path, capsys):
    passed = tmp_path / 'ok.log'
    passed.write_text(HEAD + PASS_TAIL)
    hung = tmp_path / 'hung.log'
    hung.write_text(HEAD + 'DVLOG ts=1.0 ev=tick pass=0 pass_pct=10 test=4 test_pct=20 errors=0\r\n')
    junit = tmp_path / 'j.xml'
    started = time.monotonic()
    status = fleet.main(['--silence', '1.5', '--junit', str(junit), str(passed), str(hung)])
    assert status == 1
    assert 1.5 <= time.monotonic() - started < 10
    case = ET.parse(junit).getroot().findall('testcase')[1]
    assert case.get('name') == 'hung.log'
    assert case.find('error').get('message') == 'the machine went silent (hang)'
    assert '1 of 2 machines passed' in capsys.readouterr().out
    assert fleet.main(['--silence', '5', str(passed)]) == 0


def test_commands_run_without_a_shell(tmp_path):
    marker = tmp_path / 'marker'
    machines = fleet.follow([f'cmd:echo DVLOG; touch {marker}'], silence=5, out=io.StringIO())
    assert machines[0].verdict() == 'ended'
    assert not marker.exists()


DIAGNOSED_TAIL = (ERROR + '\r\n'
                  'DVLOG ts=4.0 ev=test_end test=4 errors=3\r\n'
                  'DVLOG ts=4.2 ev=confirm page=0x6000000 reproduced=8/8 same_bit=1 cpu=1\r\n'
                  'DVLOG ts=4.2 ev=diagnosis kind=cell share=75 bit=45 lane=5 confirmed=1/1 addr=0x6000005a4 '
                  'module=unknown verdict=hard\r\n'
                  'DVLOG ts=4.2 ev=confirm page=0x100000 skipped=under_program cpu=0\r\n'
                  'DVLOG ts=4.2 ev=diagnosis kind=scattered share=25 confirmed=0/0 addr=0x1000 '
                  'module=unknown verdict=hard\r\n'
                  'DVLOG ts=4.2 ev=diagnosis kind=rowhammer errors=9\r\n'
                  'DVLOG ts=4.2 ev=pass_end pass=0 errors=3 status=fail\r\n')


def test_diagnosis_in_the_table_json_and_junit(tmp_path):
    """Every kind, most first, each with its own bit and lane (when it has
    one) and confirmation, per machine; pages that could not be re-tested say
    why; a later pass's diagnosis replaces the earlier one."""
    m = fleet.Machine('rack2', 'rack2.log')
    for line in (HEAD + DIAGNOSED_TAIL).split('\n'):
        m.feed_line(line)
    assert m.verdict() == 'fail'
    assert m.diagnosis_text() == 'cell 75% bit 45 lane 5, confirmed 1/1; scattered 25%, confirmed 0/0, hard'
    assert 'cell 75% bit 45 lane 5, confirmed 1/1; scattered 25%, confirmed 0/0, hard' in m.status_line()
    assert m.confirmations == {'0x6000000': '8/8', '0x100000': 'skipped: under program'}
    assert m.noise == 0
    doc = m.summary()
    assert [d['kind'] for d in doc['diagnosis']] == ['cell', 'scattered', 'rowhammer']
    assert doc['diagnosis'][0]['bit'] == '45' and doc['diagnosis'][0]['lane'] == '5'
    assert 'bit' not in doc['diagnosis'][1]

    xpath = tmp_path / 'junit.xml'
    fleet.write_junit(xpath, [m])
    failure = ET.parse(xpath).getroot().find('testcase').find('failure')
    assert failure.get('message') == ('3 errors, last at 0x6000005a4; diagnosis: cell 75% bit 45 lane 5, confirmed 1/1; '
                                      'scattered 25%, confirmed 0/0, hard')
    assert 'page 0x6000000 reproduced 8/8' in failure.text
    assert ERROR in failure.text

    # The next pass writes the whole diagnosis again: only the new one counts.
    for line in ('DVLOG ts=5.0 ev=pass_start pass=1\r\n'
                 'DVLOG ts=9.0 ev=diagnosis kind=retention share=100 bit=7 lane=0 confirmed=0/1 '
                 'addr=0x2000 module=unknown verdict=intermittent\r\n'
                 'DVLOG ts=9.0 ev=pass_end pass=1 errors=4 status=fail\r\n').split('\n'):
        m.feed_line(line)
    assert m.diagnosis_text() == 'retention 100% bit 7 lane 0, confirmed 0/1, intermittent'
    # Two faults, and records past the list's end: an address line with k
    # and no bit beside a cell.
    for line in ('DVLOG ts=10.0 ev=pass_start pass=2\r\n'
                 'DVLOG ts=14.0 ev=diagnosis kind=address_line share=97 confirmed=0/8 k=16 addr=0x2800000 '
                 'module=unknown verdict=not_alone dropped=7936\r\n'
                 'DVLOG ts=14.0 ev=diagnosis kind=cell share=3 bit=45 lane=5 confirmed=0/1 addr=0x30005a4 '
                 'module=unknown verdict=not_alone dropped=7936\r\n'
                 'DVLOG ts=14.0 ev=pass_end pass=2 errors=9000 status=fail\r\n').split('\n'):
        m.feed_line(line)
    assert m.diagnosis_text() == ('address_line 97% k=16, confirmed 0/8; cell 3% bit 45 lane 5, confirmed 0/1, '
                                  'not_alone (7936 reports not classified)')
    # A failing machine without diagnosis lines keeps the message it had.
    plain = fleet.Machine('old', 'old.log')
    for line in (HEAD + FAIL_TAIL).split('\n'):
        plain.feed_line(line)
    assert plain.diagnosis_text() == '' and plain.summary()['diagnosis'] == []
