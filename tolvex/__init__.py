from ._tolvex import *  # noqa: F401,F403
from ._tolvex import __all__  # noqa: F401
