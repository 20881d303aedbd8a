"""Fixtures for the machine tests: the image under test and a factory that
starts machines and always stops them."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from qemu import Machine  # noqa: E402


@pytest.fixture(scope='session')
def image():
    path = os.environ.get('DRVK_IMAGE')
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, '..', '..', 'build', 'image', 'drvk.bin')
    path = os.path.abspath(path)
    if not os.path.exists(path):
        pytest.skip(f'no boot image at {path} (make image)')
    return path


@pytest.fixture
def boot(image):
    """boot(path='kernel', **options) -> a started Machine, stopped after the test."""
    machines = []

    def start(path='kernel', **kw):
        m = Machine(image, boot=path, **kw)
        machines.append(m)
        return m.start()

    yield start
    for m in machines:
        m.close()
