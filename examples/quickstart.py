"""A first run of sorvex's shared kernel: the event bus, the adapter registry, and Ok/Err results."""

import asyncio

from sorvex.shared import AdapterRegistry, Err, NodeStarted, Ok, PipelineEventBus, RegistryError


class EchoLLM:
    """A stand-in language model that answers with the prompt it was given."""

    def __init__(self, prefix: str = "echo") -> None:
        self.prefix = prefix

    def complete(self, prompt: str) -> str:
        return f"{self.prefix}: {prompt}"


def create_llm(name: str, **options):
    """Creates the LLM registered under `name`: Ok(instance), or Err(error) when no such name exists."""
    try:
        return Ok(AdapterRegistry.llm().create(name, **options))
    except RegistryError as error:
        return Err(error)


def main() -> None:
    bus = PipelineEventBus()
    finished: list[str] = []

    def log(event: NodeStarted) -> None:
        print(f"sync handler:  {event.node_name} started (run {event.run_id})")

    async def record(event: NodeStarted) -> None:
        await asyncio.sleep(0)  # a real handler would write somewhere
        finished.append(event.node_name)

    # Handlers run in the order they subscribed; emit awaits each async one before calling the next.
    bus.subscribe(NodeStarted, log)
    bus.subscribe(NodeStarted, record)

    async def run() -> None:
        for node in ("retrieve", "generate"):
            await bus.emit(NodeStarted(node_name=node, run_id="run-1"))

    asyncio.run(run())
    print(f"async handler: recorded {finished}")

    AdapterRegistry.llm().register("echo", EchoLLM)
    for name in ("echo", "missing"):
        match create_llm(name, prefix="sorvex"):
            case Ok(value=llm):
                print(f"{name!r}: Ok -> {llm.complete('hello')}")
            case Err(error=error):
                print(f"{name!r}: Err -> {error}")


if __name__ == "__main__":
    main()
