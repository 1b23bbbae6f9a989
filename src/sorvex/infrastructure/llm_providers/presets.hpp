// The OpenAI-compatible presets: each hosted vendor or local server is its adapter-table line (class, key)
// plus one row of values (default model, default endpoint, documentation) handed to one of the two definers
// below, so a preset module is a few lines and every preset behaves alike.
#pragma once

#include "sorvex/infrastructure/adapter.hpp"

namespace sorvex::providers {

// A hosted vendor: a subclass of OpenAICompatibleProvider with DEFAULT_MODEL, BASE_URL and API_KEY_ENV,
// the vendor's own environment variable that supplies the key when none is given (the compatible base
// reads it; it never lets the client fall back to OPENAI_API_KEY for another vendor's host).
struct HostedPreset {
  const char* default_model;
  const char* base_url;
  const char* api_key_env;
  const char* doc;
};

// A local model server: a subclass with DEFAULT_MODEL and BASE_URL and a constructor
// (model="", base_url="", *, api_key="", **kwargs) that sends the given key, or the preset's registry key
// as a placeholder when none is given (local servers accept any key).
struct LocalPreset {
  const char* default_model;
  const char* base_url;
  const char* doc;
};

// Each defines the table line's class in `m` and registers it under its key (the last step of loading
// the module); returns the class.
py::object define_hosted_preset(py::module_& m, const kit::Entry& entry, const HostedPreset& preset);
py::object define_local_preset(py::module_& m, const kit::Entry& entry, const LocalPreset& preset);

}  // namespace sorvex::providers
