import os

# Local models come from folders and files the tests make; the hub is never asked (read when the hub
# library is first imported, so set before any test imports it).
os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "torch: needs torch and the local-model libraries of requirements/models.txt (Python 3.11 only)"
    )
