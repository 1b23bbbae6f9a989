"""SingletonMeta: one instance per class, made under one process-wide lock."""

import inspect
import threading
import time

import pytest

from sorvex.shared.singleton import SingletonMeta


@pytest.fixture
def make_singleton():
    """A fresh singleton class on every call: instances are never removed, so tests cannot share classes."""

    def make(init=None):
        class Manager(metaclass=SingletonMeta):
            inits = []

            def __init__(self, *args, **kwargs):
                type(self).inits.append((args, kwargs))
                if init is not None:
                    init(self, *args, **kwargs)

        return Manager

    return make


def test_documentation_and_shape():
    assert SingletonMeta.__doc__.splitlines()[0] == "Thread-safe metaclass that guarantees only one instance per class."
    assert SingletonMeta.__bases__ == (type,)
    assert isinstance(SingletonMeta._instances, dict)
    assert type(SingletonMeta._lock) is type(threading.Lock())
    assert "metaclass=SingletonMeta" in SingletonMeta.__doc__
    own = [name for name in vars(SingletonMeta) if not (name.startswith("__") and name.endswith("__"))]
    assert own == ["_instances", "_lock"]
    assert str(inspect.signature(SingletonMeta.__call__)) == "(cls, *args, **kwargs)"


def test_constructing_twice_yields_the_identical_object(make_singleton):
    Manager = make_singleton()
    first = Manager()
    assert Manager() is first
    assert SingletonMeta._instances[Manager] is first


def test_later_arguments_are_ignored(make_singleton):
    Manager = make_singleton()
    first = Manager("a", key=1)
    assert Manager("b", key=2, unknown=3) is first
    assert Manager.inits == [(("a",), {"key": 1})]


def test_a_subclass_has_its_own_instance(make_singleton):
    Base = make_singleton()

    class Sub(Base):
        pass

    sub = Sub()
    assert Base not in SingletonMeta._instances
    base = Base()
    assert sub is not base
    assert (type(sub), type(base)) == (Sub, Base)
    assert Sub() is sub


def test_two_singleton_classes_never_share(make_singleton):
    One, Two = make_singleton(), make_singleton()
    assert One() is not Two()


def test_a_failing_initialiser_stores_nothing_and_frees_the_lock(make_singleton):
    def init(self, fail):
        if fail:
            raise RuntimeError("no connection")

    Manager = make_singleton(init)
    with pytest.raises(RuntimeError, match="no connection"):
        Manager(True)
    assert Manager not in SingletonMeta._instances
    assert not SingletonMeta._lock.locked()
    manager = Manager(False)
    assert Manager(True) is manager
    assert Manager.inits == [((True,), {}), ((False,), {})]


def test_the_initialiser_runs_under_the_shared_lock(make_singleton):
    held = []
    Manager = make_singleton(lambda self: held.append(SingletonMeta._lock.locked()))
    Manager()
    assert held == [True]
    assert not SingletonMeta._lock.locked()


def test_an_instance_lock_of_the_same_name_is_not_the_construction_lock(make_singleton):
    def init(self):
        self._lock = threading.Lock()

    Manager = make_singleton(init)
    manager = Manager()
    with manager._lock:
        assert Manager() is manager


def test_racing_threads_see_one_initialiser_run_and_one_instance(make_singleton):
    Manager = make_singleton(lambda self: time.sleep(0.05))  # releases the GIL inside the lock
    barrier = threading.Barrier(32)
    got = []

    def construct():
        barrier.wait()
        got.append(Manager())

    threads = [threading.Thread(target=construct) for _ in range(32)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads), "construction deadlocked"
    assert len(got) == 32
    assert all(instance is got[0] for instance in got)
    assert len(Manager.inits) == 1
