import ornex


def test_module_imports_with_its_docstring():
    assert ornex.__doc__ == "ornex"
