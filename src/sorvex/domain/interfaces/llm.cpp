// sorvex.domain.interfaces.llm: the contract of language-model providers.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

namespace domain = sorvex::domain;

SORVEX_MODULE(domain_interfaces_llm, m) {
  domain::define_abstract(
      m, "BaseLLMProvider",
      "Contract for all LLM providers.\n"
      "SRP: generate text from a message list. Does NOT manage prompts or memory.\n"
      "Pattern: Strategy.",
      {{.name = "ainvoke",
        .params = {{"messages"}},
        .doc = "Generate a completion. Returns Ok(text) or Err(GenerationError).",
        .var_keyword = true},
       {.name = "astream",
        .params = {{"messages"}},
        .doc = "Stream tokens. Yields str chunks until exhausted.",
        .var_keyword = true}});
}
