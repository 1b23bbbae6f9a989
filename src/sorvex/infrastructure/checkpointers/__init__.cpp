// sorvex.infrastructure.checkpointers: the checkpoint stores.
#include "runtime/modules.hpp"

// Gives gather a table pairing each store's module path with the class taken from it; listing
// RedisCheckpointer needs no Redis client library, since its constructor requests that.
SORVEX_MODULE(infrastructure_checkpointers, m) {
  sorvex::rt::gather(m, {{"sorvex.infrastructure.checkpointers.memory", {"InMemoryCheckpointer"}},
                        {"sorvex.infrastructure.checkpointers.sqlite", {"SqliteCheckpointer"}},
                        {"sorvex.infrastructure.checkpointers.redis", {"RedisCheckpointer"}}});
}
