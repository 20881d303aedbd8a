"""The stick's drvk.cfg and the README number the boot menu's entries for
`set default=`; both must match the order of grub.cfg's entries."""

import os
import re

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')


def read(*path):
    with open(os.path.join(ROOT, *path), encoding='utf-8') as f:
        return f.read()


def entries():
    """The Dravikscan entries of grub.cfg, in menu order, by hot key."""
    return re.findall(r'menuentry "Dravikscan: [^"]*\((\w)\)" --hotkey=\1', read('packaging', 'media', 'grub.cfg'))


# What each entry's description must say, by hot key.
WORDS = {'t': 'all memory', 's': 'serial console', 'l': 'event log', 'o': 'one CPU', 'f': 'fail-safe'}


def test_drvk_cfg_numbers_the_entries_as_the_menu_does():
    keys = entries()
    assert keys == ['t', 's', 'l', 'o', 'f']
    comment = ' '.join(line.lstrip('# ').strip() for line in read('packaging', 'media', 'drvk.cfg').splitlines())
    numbered = dict(re.findall(r'(\d) = ([^,()]+)', comment))
    assert sorted(numbered) == [str(i) for i in range(len(keys))], numbered
    for i, key in enumerate(keys):
        assert WORDS[key] in numbered[str(i)], (i, numbered[str(i)])


def test_readme_numbers_the_entries_as_the_menu_does():
    text = ' '.join(read('README.md').split())
    m = re.search(r'numbered for `set default=`: (.*?)\.', text)
    assert m, 'README.md does not number the entries'
    numbered = dict(re.findall(r'(\d) ([^,]+)', m.group(1)))
    for i, key in enumerate(entries()):
        assert WORDS[key] in numbered[str(i)], (i, numbered)
