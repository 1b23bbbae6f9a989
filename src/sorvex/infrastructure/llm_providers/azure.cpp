// sorvex.infrastructure.llm_providers.azure: AzureOpenAIProvider, chat models deployed on Azure OpenAI
// through the client library's asynchronous Azure client. Only the constructor is its own; answering and
// streaming are OpenAIProvider's. Loading the module registers "azure".
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/clients.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

using sorvex::rt::given;

constexpr const char* kAzureDoc =
    "LLM adapter for Azure OpenAI Service.\n"
    "SRP: extends OpenAIProvider with Azure-specific auth (api_version + deployment).\n"
    "Pattern: Adapter. Does NOT extend OpenAICompatibleProvider \u2014 Azure has distinct auth.";

// The model sent with every request is the model, else the deployment, else DEFAULT_MODEL (read through
// the instance); the client's deployment is the deployment, else that model. An empty key, endpoint or
// API version reaches the client as None, so the client's own settings (AZURE_OPENAI_API_KEY,
// AZURE_OPENAI_ENDPOINT, OPENAI_API_VERSION) apply: an empty endpoint would make every request address
// a relative URL.
void init(py::object self, py::object model, py::object api_key, py::object azure_endpoint, py::object api_version,
          py::object azure_deployment, py::kwargs kwargs) {
  py::module_ openai = kit::client_library(kit::adapters::AzureOpenAIProvider);
  py::object chosen = given(model)              ? model
                      : given(azure_deployment) ? azure_deployment
                                                : py::object(self.attr("DEFAULT_MODEL"));
  self.attr("_model") = chosen;
  auto or_none = [](const py::object& value) { return given(value) ? value : py::object(py::none()); };
  py::dict args;
  args["api_key"] = or_none(api_key);
  args["azure_endpoint"] = or_none(azure_endpoint);
  args["api_version"] = or_none(api_version);
  args["azure_deployment"] = given(azure_deployment) ? azure_deployment : chosen;
  self.attr("_client") = kit::vendor_client(openai, openai.attr("AsyncAzureOpenAI"), args);
  self.attr("_kwargs") = kwargs;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_azure, m) {
  kit::Adapter(m, kit::adapters::AzureOpenAIProvider, kAzureDoc)
      .base(py::module_::import(kit::adapters::OpenAIProvider.module).attr("OpenAIProvider"))
      .constant("DEFAULT_MODEL", py::str("gpt-4o"))
      .init(init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""),
            py::arg("azure_endpoint") = py::str(""), py::arg("api_version") = py::str("2024-08-01-preview"),
            py::arg("azure_deployment") = py::str(""))
      .define();
}
