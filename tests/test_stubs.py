"""The shipped type stubs describe every public callable of the built module."""
import ast
import inspect
from pathlib import Path

import pytest

import vexo_utils

STUB = Path(__file__).resolve().parents[1] / "stubs" / "vexo_utils.pyi"
REGENERATE = "stubs/vexo_utils.pyi is out of date: run scripts/stubs and commit the result"
LITERALS = (type(None), bool, int, float, str)


def own(obj):
    return callable(obj) and getattr(obj, "__module__", None) == "vexo_utils"


def live_callables():
    """Qualified name -> callable: the public functions, and each class's __init__ and public methods."""
    found = {}
    for name, obj in vars(vexo_utils).items():
        if name.startswith("_") or not own(obj):
            continue
        if not inspect.isclass(obj):
            found[name] = obj
            continue
        found[f"{name}.__init__"] = obj.__init__
        found.update({f"{name}.{attr}": method for attr, method in vars(obj).items()
                      if own(method) and not attr.startswith("_")})
    return found


def stub_functions(tree):
    """Qualified name -> function definition, for the stub's top level and class bodies."""
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            found.update({f"{node.name}.{item.name}": item for item in node.body if isinstance(item, ast.FunctionDef)})
    return found


def annotation_text(annotation):
    if annotation is inspect.Parameter.empty:
        return None
    if annotation is None or isinstance(annotation, str):
        return str(annotation)
    if annotation.__module__ == "builtins":
        return annotation.__qualname__
    return f"{annotation.__module__}.{annotation.__qualname__}"


def default_of(value):
    """A default as a stub can state it: the value itself when literal, else `...`."""
    if value is inspect.Parameter.empty:
        return "no default"
    return repr(value) if type(value) in LITERALS else "..."


def live_shape(func):
    signature = inspect.signature(func)
    params = [(p.name, p.kind.name, default_of(p.default), annotation_text(p.annotation))
              for p in signature.parameters.values()]
    return params, annotation_text(signature.return_annotation), func.__doc__ and inspect.cleandoc(func.__doc__)


def stub_shape(node):
    args = node.args
    assert not (args.posonlyargs or args.vararg or args.kwonlyargs or args.kwarg), ast.unparse(node.args)
    defaults = [None] * (len(args.args) - len(args.defaults)) + args.defaults

    def default(node):
        if node is None:
            return "no default"
        value = ast.literal_eval(node)
        return "..." if value is Ellipsis else repr(value)

    params = [(arg.arg, "POSITIONAL_OR_KEYWORD", default(value), arg.annotation and ast.unparse(arg.annotation))
              for arg, value in zip(args.args, defaults)]
    return params, node.returns and ast.unparse(node.returns), ast.get_docstring(node)


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text(), filename=str(STUB))


def test_every_public_callable_has_a_stub_and_no_stub_is_left_over(stub):
    live, stubbed = set(live_callables()), set(stub_functions(stub))

    assert (sorted(live - stubbed), sorted(stubbed - live)) == ([], []), REGENERATE


def test_stub_signatures_and_documentation_match_the_module(stub):
    stubbed = stub_functions(stub)
    drifted = [name for name, func in live_callables().items()
               if name in stubbed and live_shape(func) != stub_shape(stubbed[name])]

    assert drifted == [], REGENERATE


def test_stub_imports_the_modules_its_annotations_name(stub):
    imported = {alias.asname or alias.name for node in stub.body if isinstance(node, ast.Import)
                for alias in node.names}
    named = {node.value.id for node in ast.walk(stub)
             if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)}

    assert named <= imported, REGENERATE
