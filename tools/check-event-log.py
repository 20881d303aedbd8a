#!/usr/bin/python3
"""Holds the event log's one table of events and fields (the table under
"Events and fields" in docs/event-log.md) to both sides of the log:

  - the program: every field of every log_event call in src/ (the format
    text, or, where the format is only "%s", the fields the function puts
    into the line before the call) must be a row of the table, and every
    row must still be written somewhere; no file but the event log itself
    writes "DVLOG" lines;
  - drvk-fleet: its SCHEMA must know exactly the table's events, and require
    exactly the rows marked `required`, with the same forms.

Usage: check-event-log.py [--src DIR] [--doc FILE] [--fleet FILE]
Exit status 0 when all agree, 1 otherwise, with one line per difference
that names the event and the field.
"""
import argparse
import importlib.machinery
import importlib.util
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
TABLE_HEADING = '## Events and fields'
# The named forms; anything else in the form column is a regular expression.
FORMS = {'dec': r'\d+', 'hex': r'0x[0-9a-f]+', 'text': r'.*'}
PRESENCE = ('required', 'always', 'sometimes')
NAME = re.compile(r'^[a-z_]+$')
EVENT_LOG_SOURCE = 'output/event_log.cpp'   # the one place the line header is written


class Row:
    def __init__(self, event, field, form, presence, line):
        self.event, self.field, self.form, self.presence, self.line = event, field, form, presence, line


def cell(text):
    text = text.strip()
    if text.startswith('`') and text.endswith('`') and len(text) >= 2:
        text = text[1:-1]
    return text.replace('\\|', '|')


def read_table(doc_text, doc_name='docs/event-log.md'):
    """The table's rows, and the problems found reading it."""
    rows, problems = [], []
    inside = False
    for number, line in enumerate(doc_text.splitlines(), 1):
        if line.startswith('## '):
            inside = line.strip() == TABLE_HEADING
            continue
        if not inside or not line.startswith('|'):
            continue
        cells = [cell(c) for c in re.split(r'(?<!\\)\|', line.strip())[1:-1]]
        if cells[:2] == ['event', 'field'] or set(''.join(cells)) <= set('-: '):
            continue
        where = f'{doc_name}:{number}'
        if len(cells) != 5:
            problems.append(f'{where}: a row has five columns (event, field, form, presence, meaning)')
            continue
        event, field, form, presence, _ = cells
        if not NAME.match(event) or not NAME.match(field):
            problems.append(f'{where}: event and field are lower-case names: {event!r} {field!r}')
            continue
        if presence not in PRESENCE:
            problems.append(f'{where}: {event}.{field}: presence is one of {", ".join(PRESENCE)}, not {presence!r}')
            continue
        try:
            re.compile(FORMS.get(form, form))
        except re.error as e:
            problems.append(f'{where}: {event}.{field}: form {form!r} is no regular expression ({e})')
            continue
        if any(r.event == event and r.field == field for r in rows):
            problems.append(f'{where}: {event}.{field} has two rows')
            continue
        rows.append(Row(event, field, FORMS.get(form, form), presence, where))
    if not rows and not problems:
        problems.append(f'{doc_name}: no table under "{TABLE_HEADING}"')
    return rows, problems


# --- the program side --------------------------------------------------------

STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
FIELD_IN_FORMAT = re.compile(r' ([a-z_]+)=')


def blank_comments(text):
    """The text with comments replaced by blanks (strings and line numbers kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def call_arguments(text, open_paren):
    """The text between the parenthesis at open_paren and its partner."""
    depth, i = 0, open_paren
    while i < len(text):
        c = text[i]
        if c == '"':
            m = STRING.match(text, i)
            i = m.end() if m else i + 1
            continue
        if c == '(':
            depth += 1
        elif c == ')':
            depth -= 1
            if depth == 0:
                return text[open_paren + 1:i]
        i += 1
    return text[open_paren + 1:]


FUNCTION_START = re.compile(r'^[A-Za-z_].*\)\s*(?:const\s*)?\{\s*$', re.M)


def emitted_fields(sources):
    """(event, field, where) for every field the program writes, and the
    problems found reading the calls. sources: {path relative to src/: text}."""
    found, problems = [], []
    for path, raw in sorted(sources.items()):
        text = blank_comments(raw)
        if path != EVENT_LOG_SOURCE and '"DVLOG' in text:
            line = text[:text.index('"DVLOG')].count('\n') + 1
            problems.append(f'src/{path}:{line}: writes "DVLOG" itself: event lines go through log_event')
        for m in re.finditer(r'\blog_event\s*\(', text):
            before = text[max(0, m.start() - 40):m.start()]
            if re.search(r'\bvoid\s+$', before):
                continue   # the declaration or definition
            line = text[:m.start()].count('\n') + 1
            where = f'src/{path}:{line}'
            args = call_arguments(text, m.end() - 1)
            name = STRING.match(args.lstrip())
            if not name or not NAME.match(name.group(1)):
                problems.append(f'{where}: log_event names its event with a literal of lower-case letters and _')
                continue
            event = name.group(1)
            formats = [s.group(1) for s in STRING.finditer(args.lstrip(), name.end())]
            if formats == ['%s']:
                # The fields were put together before the call: read them
                # from the function's text up to it.
                starts = [f.start() for f in FUNCTION_START.finditer(text, 0, m.start())]
                body = text[starts[-1] if starts else 0:m.start()]
                formats = [s.group(1) for s in STRING.finditer(body)]
            for fmt in formats:
                for f in FIELD_IN_FORMAT.finditer(fmt):
                    found.append((event, f.group(1), where))
    return found, problems


def program_problems(rows, found):
    problems = []
    known = {(r.event, r.field) for r in rows}
    events = {r.event for r in rows}
    reported = set()
    for event, field, where in found:
        if (event, field) in known or (event, field) in reported:
            continue
        reported.add((event, field))
        if event not in events:
            problems.append(f'{where}: event {event!r} is not in the table of docs/event-log.md')
        else:
            problems.append(f'{where}: event {event!r} writes field {field!r}, which the table of '
                            f'docs/event-log.md lacks')
    written = {(event, field) for event, field, _ in found}
    for r in rows:
        if (r.event, r.field) not in written:
            problems.append(f'{r.line}: {r.event}.{r.field} is in the table but the program writes it nowhere')
    return problems


# --- the harness side --------------------------------------------------------

def load_schema(fleet_path):
    loader = importlib.machinery.SourceFileLoader('drvk_fleet_checked', fleet_path)
    spec = importlib.util.spec_from_loader('drvk_fleet_checked', loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module.SCHEMA


def schema_problems(rows, schema):
    problems = []
    table_events = []
    for r in rows:
        if r.event not in table_events:
            table_events.append(r.event)
    for event in table_events:
        if event not in schema:
            problems.append(f'drvk-fleet SCHEMA lacks event {event!r} of the table (its lines would be noise)')
    for event in schema:
        if event not in table_events:
            problems.append(f'drvk-fleet SCHEMA has event {event!r}, which the table lacks')
    for event in table_events:
        if event not in schema:
            continue
        required = {r.field: r for r in rows if r.event == event and r.presence == 'required'}
        listed = {r.field: r for r in rows if r.event == event}
        for field, form in schema[event].items():
            if field not in listed:
                problems.append(f'drvk-fleet SCHEMA requires {event}.{field}, which the table lacks')
            elif field not in required:
                problems.append(f'drvk-fleet SCHEMA requires {event}.{field}, which the table marks '
                                f'{listed[field].presence} ({listed[field].line})')
            elif form != required[field].form:
                problems.append(f'{event}.{field}: drvk-fleet SCHEMA form {form!r}, the table\'s '
                                f'{required[field].form!r} ({required[field].line})')
        for field, r in required.items():
            if field not in schema[event]:
                problems.append(f'{r.line}: the table marks {event}.{field} required, drvk-fleet SCHEMA '
                                f'does not require it')
    return problems


def read_sources(src):
    sources = {}
    for base, _, files in os.walk(src):
        for name in files:
            if name.endswith(('.cpp', '.h')):
                path = os.path.join(base, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    sources[os.path.relpath(path, src).replace(os.sep, '/')] = f.read()
    return sources


def check(src, doc, fleet):
    with open(doc, encoding='utf-8') as f:
        rows, problems = read_table(f.read())
    found, read_problems = emitted_fields(read_sources(src))
    problems += read_problems
    problems += program_problems(rows, found)
    problems += schema_problems(rows, load_schema(fleet))
    return problems


def main(argv=None):
    ap = argparse.ArgumentParser(description='the event log table against the program and drvk-fleet')
    ap.add_argument('--src', default=os.path.join(ROOT, 'src'))
    ap.add_argument('--doc', default=os.path.join(ROOT, 'docs', 'event-log.md'))
    ap.add_argument('--fleet', default=os.path.join(ROOT, 'tools', 'drvk-fleet'))
    args = ap.parse_args(argv)
    problems = check(args.src, args.doc, args.fleet)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
