"""The public API is typed and documented: every public function, method
and property has a docstring and annotations (mypy checks them in
python_mypy)."""

import inspect
import os

import pytest

import quellix

hyperspy = pytest.importorskip("quellix.hyperspy")


def _public(module):
    for name in module.__all__:
        value = getattr(module, name)
        if inspect.isclass(value) and value.__module__.startswith("quellix"):
            yield f"{module.__name__}.{name}", value
            for attr, member in vars(value).items():
                if not attr.startswith("_") or attr in ("__init__", "_repr_html_", "_repr_svg_"):
                    yield f"{module.__name__}.{name}.{attr}", member
        elif inspect.isfunction(value):
            yield f"{module.__name__}.{name}", value


API = dict(item for module in (quellix, hyperspy) for item in _public(module))


@pytest.mark.parametrize("name", sorted(API))
def test_public_names_are_documented_and_typed(name):
    item = API[name]
    function = item.fget if isinstance(item, property) else item
    if isinstance(function, (staticmethod, classmethod)):
        function = function.__func__
    # A constructor is documented by its class.
    assert name.endswith(".__init__") or inspect.getdoc(function), f"{name} has no docstring"
    if inspect.isfunction(function):
        signature = inspect.signature(function)
        missing = [p.name for p in signature.parameters.values()
                   if p.name != "self" and p.annotation is inspect.Parameter.empty]
        assert not missing, f"{name}: parameters {missing} have no annotation"
        assert signature.return_annotation is not inspect.Signature.empty, \
            f"{name} has no return annotation"


def test_the_package_is_marked_typed_and_the_native_part_has_its_stub():
    folder = os.path.dirname(inspect.getfile(quellix))
    assert os.path.isfile(os.path.join(folder, "py.typed"))
    assert os.path.isfile(os.path.join(folder, "_native.pyi"))
