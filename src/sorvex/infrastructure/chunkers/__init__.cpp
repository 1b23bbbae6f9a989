// sorvex.infrastructure.chunkers: the text chunker.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure_chunkers, m) {
  sorvex::rt::gather(m, {{"sorvex.infrastructure.chunkers.text_chunker", {"TextChunker"}}});
}
