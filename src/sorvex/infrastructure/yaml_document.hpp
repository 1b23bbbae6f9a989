// One YAML document read with the YAML reader's safe loading: plain mappings, lists and scalars; no tag can
// build an object or run code. Every YAML the library reads goes through here (the prompt-file registry and
// RAG.from_config), so all of it is read, and fails, the same way.
#pragma once

#include "runtime/py.hpp"

namespace sorvex::yaml_document {

// The document of the open text file `file`, read with `yaml` (the imported PyYAML module). The C loader
// parses when the build has it; when it fails, the file is parsed again from the start by the pure-Python
// safe loader, whose result or error is the answer, so an invalid document reports the same error and
// message whichever loader is present (the two word some messages differently). Nesting is where they part:
// the C loader refuses a document nested deeper than its limit with a YAMLError, while the Python loader
// runs out of interpreter recursion on it. Then the C loader's error is the answer, and without the C loader
// the RecursionError is raised as a YAMLError chained to it, so a document nested too deeply fails as a
// malformed one does. A file that cannot be read again from the start keeps the C loader's error.
py::object safe_load(const py::module_& yaml, const py::object& file);

}  // namespace sorvex::yaml_document
