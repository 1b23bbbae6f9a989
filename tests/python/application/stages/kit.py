"""Small adapters for driving the stages: each records how it was called and answers with a fixed result."""

import asyncio

from sorvex.application.graph import RAGState
from sorvex.domain.entities import AgentConfig, Chunk, PromptTemplate, Query, QueryContext
from sorvex.domain.interfaces import BaseLLMProvider, BasePromptRegistry, BaseReranker, BaseRetriever
from sorvex.shared.errors import PromptError
from sorvex.shared.result import Err, Ok


def make_state(text="What is RAG?", history=None, **config):
    context = QueryContext(query=Query(text=text), history=history if history is not None else [])
    return RAGState(query_context=context, agent_config=AgentConfig(name="agent", prompt_name="rag", **config))


def chunk(id, content="", score=0.0):
    return Chunk(id=id, content=content, document_id="doc", score=score)


class Recording:
    """Keeps (args, kwargs) of every call; `result` is returned, or raised when it is an exception."""

    def __init__(self, result=None):
        self.result = result
        self.calls = []

    async def _answer(self, args, kwargs):
        self.calls.append((args, kwargs))
        await asyncio.sleep(0)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class FakeRetriever(Recording, BaseRetriever):
    async def aretrieve(self, *args, **kwargs):
        return await self._answer(args, kwargs)


class FakeReranker(Recording, BaseReranker):
    async def arerank(self, *args, **kwargs):
        return await self._answer(args, kwargs)


class FakeLLM(Recording, BaseLLMProvider):
    """ainvoke answers with `result`; astream returns a generator that counts the requests it starts."""

    def __init__(self, result=None, tokens=()):
        super().__init__(result)
        self.tokens = tokens
        self.requests = 0

    async def ainvoke(self, *args, **kwargs):
        return await self._answer(args, kwargs)

    def astream(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self._tokens()

    async def _tokens(self):
        self.requests += 1
        for token in self.tokens:
            yield token


class Registry(BasePromptRegistry):
    """Templates by name; an unknown name gives Err(PromptError)."""

    def __init__(self, **templates):
        self.templates = {name: PromptTemplate(name=name, template=text) for name, text in templates.items()}
        self.asked = []

    def get(self, name):
        self.asked.append(name)
        if name in self.templates:
            return Ok(self.templates[name])
        return Err(PromptError(f"Prompt '{name}' not found. Available: {sorted(self.templates)!r}"))

    def register(self, template):
        self.templates[template.name] = template
