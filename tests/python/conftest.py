import pytest

import tolvex
from tolvex import _tolvex


@pytest.fixture
def lib():
    """The extension module itself."""
    return _tolvex


@pytest.fixture
def cache():
    """A fresh in-memory cache with the default options."""
    return tolvex.Cache()


@pytest.fixture
def one_shard():
    """An in-memory cache with a single shard, so memory figures are exact."""
    return tolvex.Cache(shards=1)
