"""A tool script of this directory loaded as a module, for the tools and the
tests that use another tool's functions: the scripts' file names have no .py,
so an import statement does not find them."""

import importlib.machinery
import importlib.util
import os

TOOLS = os.path.dirname(os.path.realpath(__file__))


def load_tool(name, file_name=None):
    """The script `name` of this directory (or the script `file_name`) as a
    module, named `name` with '_' for '-'."""
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"),
                                                  file_name or os.path.join(TOOLS, name))
    module_spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module
