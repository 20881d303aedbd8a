"""The event log's one table (docs/event-log.md) against the program that
writes the log and against drvk-fleet (tools/check-event-log.py): the tree
agrees, and a field or event changed on one side alone is named."""

import copy
import importlib.machinery
import importlib.util
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..'))


def load(name, path):
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


check = load('check_event_log', os.path.join(ROOT, 'tools', 'check-event-log.py'))
DOC = os.path.join(ROOT, 'docs', 'event-log.md')
FLEET = os.path.join(ROOT, 'tools', 'drvk-fleet')


def doc_text():
    with open(DOC, encoding='utf-8') as f:
        return f.read()


def test_table_program_and_drvk_fleet_agree():
    assert check.check(os.path.join(ROOT, 'src'), DOC, FLEET) == []


# A log line built in a buffer before the call, as the SPD lines are.
BUILT_LINE = '''
void log_rank(int r) {
    char fields[log_line_size];
    uint32_t n = log_formatf(fields, log_line_text_max, " slot=%i rank=%i", 0, r);
    log_event("spd", "%s", fields);
}
'''


def changed_sources(path, added):
    sources = check.read_sources(os.path.join(ROOT, 'src'))
    sources[path] = sources.get(path, '') + added
    return sources


@pytest.mark.parametrize('path, added, expect', [
    ('output/autosave.cpp', '\nvoid f() { log_event("saved", " file=%s bytes=%u", n, b); }\n',
     "event 'saved' writes field 'bytes', which the table of docs/event-log.md lacks"),
    ('control/main_loop.cpp', '\nvoid f() { log_event("resume", " reason=%s", r); }\n',
     "event 'resume' is not in the table of docs/event-log.md"),
    ('output/event_log.cpp', BUILT_LINE,
     "event 'spd' writes field 'rank', which the table of docs/event-log.md lacks"),
    ('ui/status.cpp', '\nvoid f() { serial_write("DVLOG ts=0.0 ev=x\\r\\n"); }\n',
     'writes "DVLOG" itself'),
    ('ui/status.cpp', '\nvoid f() { log_event(name, " a=%i", 1); }\n',
     'log_event names its event with a literal'),
])
def test_a_field_the_program_alone_writes_is_named(path, added, expect):
    rows, problems = check.read_table(doc_text())
    assert problems == []
    found, read_problems = check.emitted_fields(changed_sources(path, added))
    problems = read_problems + check.program_problems(rows, found)
    assert len(problems) == 1, problems
    assert expect in problems[0]
    assert problems[0].startswith(f'src/{path}:')


def test_comments_name_no_fields():
    sources = changed_sources('ui/status.cpp', '\n// log_event("tick", " cpu=%i", 1);\n'
                                               '/* log_event("tick", " cpu=%i", 1); */\n')
    rows, _ = check.read_table(doc_text())
    found, problems = check.emitted_fields(sources)
    assert problems + check.program_problems(rows, found) == []


def test_a_row_the_program_no_longer_writes_is_named():
    text = doc_text().replace('| `tick` | `errors` |', '| `tick` | `cpu` | `dec` | sometimes | x |\n'
                                                      '| `tick` | `errors` |', 1)
    rows, problems = check.read_table(text)
    assert problems == []
    found, _ = check.emitted_fields(check.read_sources(os.path.join(ROOT, 'src')))
    problems = check.program_problems(rows, found)
    assert len(problems) == 1 and 'tick.cpu is in the table but the program writes it nowhere' in problems[0]


def schema_with(change):
    schema = copy.deepcopy(check.load_schema(FLEET))
    change(schema)
    return schema


@pytest.mark.parametrize('change, expect', [
    (lambda s: s['tick'].update(cpu=r'\d+'), 'drvk-fleet SCHEMA requires tick.cpu, which the table lacks'),
    (lambda s: s['test_start'].update(name=r'.*'),
     'drvk-fleet SCHEMA requires test_start.name, which the table marks always'),
    (lambda s: s['pass_end'].update(status=r'pass|fail|partial'),
     "pass_end.status: drvk-fleet SCHEMA form 'pass|fail|partial', the table's 'pass|fail'"),
    (lambda s: s['error'].pop('cpu'), 'the table marks error.cpu required, drvk-fleet SCHEMA does not require it'),
    (lambda s: s.update(resume={}), "drvk-fleet SCHEMA has event 'resume', which the table lacks"),
    (lambda s: s.pop('confirm'), "drvk-fleet SCHEMA lacks event 'confirm' of the table"),
])
def test_a_field_drvk_fleet_alone_knows_is_named(change, expect):
    rows, _ = check.read_table(doc_text())
    problems = check.schema_problems(rows, schema_with(change))
    assert len(problems) == 1, problems
    assert expect in problems[0]


@pytest.mark.parametrize('row, expect', [
    ('| `tick` | `cpu` | `dec` | often | x |', "presence is one of required, always, sometimes, not 'often'"),
    ('| `tick` | `errors` | `dec` | required | again |', 'tick.errors has two rows'),
    ('| `tick` | `cpu` | `(` | sometimes | x |', "form '(' is no regular expression"),
    ('| `tick` | `cpu` | `dec` | sometimes |', 'a row has five columns'),
])
def test_a_malformed_row_is_named_with_its_line(row, expect):
    text = doc_text().replace('| `done` | `passes` |', row + '\n| `done` | `passes` |', 1)
    _, problems = check.read_table(text)
    assert len(problems) == 1, problems
    assert expect in problems[0] and problems[0].startswith('docs/event-log.md:')


def test_the_command_says_what_differs(tmp_path, capsys):
    fleet = tmp_path / 'drvk-fleet'
    with open(FLEET, encoding='utf-8') as f:
        fleet.write_text(f.read().replace("'done': {'passes': DEC,", "'done': {'passes': DEC, 'cpu': DEC,", 1))
    assert check.main(['--fleet', str(fleet)]) == 1
    assert capsys.readouterr().out == 'drvk-fleet SCHEMA requires done.cpu, which the table lacks\n'
    assert check.main([]) == 0
