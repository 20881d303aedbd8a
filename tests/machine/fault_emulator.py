"""A faulty memory module, emulated on the RAM of a QEMU machine.

QEMU keeps the guest's RAM in a shared file (memory-backend-file with
share=on); below the PCI hole, the file offset of a byte is its guest
physical address. This program maps the file and, in a loop that wakes
every 0.1 ms, makes the bytes behave as a faulty module would:

  stuck      addr, bit, value   the bit of the 32-bit word at addr always
                                reads `value`
  data_bit   base, words, stride, bit, value
                                that bit held at `value` in `words` words,
                                one every `stride` bytes from base (one data
                                line of a chip, seen in many words)
  alias      addr, size, k      the block [addr, addr+size) and the block at
                                addr xor 2^k are one set of cells: a word
                                written on either side shows on both
  retention  base, words, stride, bit, after
                                in those words, a 1 in that bit is lost once
                                the word has not changed for `after` seconds
  weak       addr, bit, every   the bit flips every `every` seconds
  transient  base, size, every, count, seed
                                `count` single-bit flips at random words of
                                the range, one every `every` seconds

Usage: fault_emulator.py RAM_FILE MODELS_JSON (a list of {"model": ...}).
Runs until killed. Only the bytes a model acts on are ever written.
"""

import json
import mmap
import os
import random
import struct
import sys
import time


def word(ram, at):
    return struct.unpack_from('<I', ram, at)[0]


def put(ram, at, value):
    struct.pack_into('<I', ram, at, value)


class Stuck:
    def __init__(self, addr, bit, value=0):
        self.at, self.mask, self.value = addr, 1 << bit, value

    def step(self, ram, now):
        v = word(ram, self.at)
        want = (v | self.mask) if self.value else (v & ~self.mask)
        if v != want:
            put(ram, self.at, want)


class DataBit:
    def __init__(self, base, words, stride, bit, value=0):
        self.cells = [Stuck(base + i * stride, bit, value) for i in range(words)]

    def step(self, ram, now):
        for c in self.cells:
            c.step(ram, now)


class Alias:
    # Each side's last seen contents: what changed since was written there,
    # and goes to the other side too. When both changed, the upper side
    # (written later by an ascending fill) wins.
    def __init__(self, addr, size, k):
        self.low = addr & ~(1 << k)
        self.high = self.low | (1 << k)
        self.size = size
        self.seen = None

    def step(self, ram, now):
        low = bytes(ram[self.low:self.low + self.size])
        high = bytes(ram[self.high:self.high + self.size])
        if self.seen is None:
            self.seen = low
        if low == high:
            self.seen = low
            return
        merged = bytearray(self.seen)
        for at in range(0, self.size, 4):
            lw, hw, sw = low[at:at + 4], high[at:at + 4], self.seen[at:at + 4]
            if lw == hw:
                merged[at:at + 4] = lw
            elif hw != sw:
                merged[at:at + 4] = hw
            else:
                merged[at:at + 4] = lw
        # Only the words that differ are written: the guest may be writing
        # the others right now.
        for at in range(0, self.size, 4):
            m = merged[at:at + 4]
            if low[at:at + 4] != m:
                ram[self.low + at:self.low + at + 4] = m
            if high[at:at + 4] != m:
                ram[self.high + at:self.high + at + 4] = m
        self.seen = bytes(merged)


class Retention:
    def __init__(self, base, words, stride, bit, after=3.0):
        self.ats = [base + i * stride for i in range(words)]
        self.mask, self.after = 1 << bit, after
        self.last = {}

    def step(self, ram, now):
        for at in self.ats:
            v = word(ram, at)
            old = self.last.get(at)
            if old is None or old[0] != v:
                self.last[at] = (v, now)
            elif v & self.mask and now - old[1] > self.after:
                put(ram, at, v & ~self.mask)
                self.last[at] = (v & ~self.mask, now)


class Weak:
    def __init__(self, addr, bit, every=2.0):
        self.at, self.mask, self.every = addr, 1 << bit, every
        self.next = None

    def step(self, ram, now):
        if self.next is None:
            self.next = now + self.every
        if now >= self.next:
            put(ram, self.at, word(ram, self.at) ^ self.mask)
            self.next = now + self.every


class Transient:
    def __init__(self, base, size, every, count, seed=1):
        self.base, self.size, self.every, self.left = base, size, every, count
        self.rng = random.Random(seed)
        self.next = None

    def step(self, ram, now):
        if self.left <= 0:
            return
        if self.next is None:
            self.next = now + self.every
        if now >= self.next:
            at = self.base + self.rng.randrange(self.size // 4) * 4
            put(ram, at, word(ram, at) ^ (1 << self.rng.randrange(32)))
            self.left -= 1
            self.next = now + self.every


MODELS = {'stuck': Stuck, 'data_bit': DataBit, 'alias': Alias, 'retention': Retention, 'weak': Weak,
          'transient': Transient}


def build(specs):
    out = []
    for spec in specs:
        spec = dict(spec)
        out.append(MODELS[spec.pop('model')](**spec))
    return out


def main(argv):
    path, specs = argv[1], json.loads(argv[2])
    models = build(specs)
    # The re-test checks a page about a millisecond after writing it: the
    # loop must run the moment it wakes, so it asks for real-time scheduling
    # where it may, and sleeps between looks so it never holds a core.
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except (AttributeError, PermissionError, OSError):
        pass
    with open(path, 'r+b') as f, mmap.mmap(f.fileno(), 0) as ram:
        while True:
            now = time.monotonic()
            for m in models:
                m.step(ram, now)
            time.sleep(0.0001)


if __name__ == '__main__':
    main(sys.argv)
