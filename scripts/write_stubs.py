"""Writes the module's type stubs from the built module: every public function, class,
data-class field and method, with the signatures and documentation the module reports."""
import dataclasses
import inspect
import re
import sys
import types

import vexo_utils

HEADER = '''\
# Signatures and documentation of vexo_utils, for editors and type checkers.
# Written by scripts/stubs from the built module; run it again after changing a public name.
'''
LITERALS = (type(None), bool, int, float, str)


def is_own(obj):
    return callable(obj) and getattr(obj, "__module__", None) == vexo_utils.__name__


def public_names():
    """(name, object) of the module's own functions and classes, in namespace order."""
    return [(name, obj) for name, obj in vars(vexo_utils).items() if not name.startswith("_") and is_own(obj)]


def methods(cls):
    """__init__, then the class's own public methods in definition order."""
    own = [(name, obj) for name, obj in vars(cls).items() if is_own(obj) and not name.startswith("_")]
    return [("__init__", cls.__init__)] + own


class Imports:
    """Annotation texts, and the imports their dotted names need."""

    def __init__(self):
        self.lines = set()

    def text(self, annotation):
        if isinstance(annotation, str):
            for alias in re.findall(r"\b([A-Za-z_]\w*)\.", annotation):
                self.need(alias, getattr(vexo_utils, alias, None))
            return annotation
        if annotation is None:
            return "None"
        if getattr(annotation, "__module__", None) == "builtins":
            return annotation.__qualname__
        self.lines.add(f"import {annotation.__module__}")
        return f"{annotation.__module__}.{annotation.__qualname__}"

    def need(self, alias, module):
        if not isinstance(module, types.ModuleType):
            raise SystemExit(f"cannot tell which module the annotation name {alias!r} stands for")
        self.lines.add(f"import {module.__name__}" if module.__name__ == alias
                       else f"import {module.__name__} as {alias}")


def default_text(value):
    return repr(value) if type(value) in LITERALS else "..."


def parameter_text(parameter, imports):
    text = parameter.name
    if parameter.annotation is not inspect.Parameter.empty:
        text += f": {imports.text(parameter.annotation)}"
    if parameter.default is not inspect.Parameter.empty:
        text += f" = {default_text(parameter.default)}" if ":" in text else f"={default_text(parameter.default)}"
    return text


def docstring(doc, indent):
    text = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = text.split("\n")
    if len(lines) == 1:
        return [f'{indent}"""{text}"""']
    return [indent + '"""' + lines[0]] + [(indent + line).rstrip() for line in lines[1:]] + [indent + '"""']


def function_lines(name, func, imports, indent=""):
    signature = inspect.signature(func)
    params = ", ".join(parameter_text(p, imports) for p in signature.parameters.values())
    returns = ""
    if signature.return_annotation is not inspect.Signature.empty:
        returns = f" -> {imports.text(signature.return_annotation)}"
    head = f"{indent}def {name}({params}){returns}:"
    if not func.__doc__:
        return [head + " ..."]
    return [head] + docstring(inspect.cleandoc(func.__doc__), indent + "    ")


def class_lines(name, cls, imports):
    lines = [f"class {name}:"]
    if cls.__doc__ and not dataclasses.is_dataclass(cls):
        lines += docstring(inspect.cleandoc(cls.__doc__), "    ")
    for field in dataclasses.fields(cls) if dataclasses.is_dataclass(cls) else ():
        text = f"    {field.name}: {imports.text(field.type)}"
        if field.default is not dataclasses.MISSING:
            text += f" = {default_text(field.default)}"
        elif field.default_factory is not dataclasses.MISSING:
            text += " = ..."
        lines.append(text)
    for method_name, method in methods(cls):
        lines += function_lines(method_name, method, imports, "    ")
    return lines


def stub_text():
    imports = Imports()
    blocks = []
    for name, obj in public_names():
        blocks.append(class_lines(name, obj, imports) if inspect.isclass(obj) else function_lines(name, obj, imports))
    body = "\n\n".join("\n".join(block) for block in blocks)
    return HEADER + "".join(f"{line}\n" for line in sorted(imports.lines)) + "\n" + body + "\n"


if __name__ == "__main__":
    text = stub_text()
    with open(sys.argv[1], "w") as file:
        file.write(text)
