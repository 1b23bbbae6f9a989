# Read by the llama-cpp-python build (CMAKE_PROJECT_llama.cpp_INCLUDE, set by scripts/models.sh) right after
# the vendored llama.cpp project starts. The Python package loads only libllama and ggml; llama.cpp's "common"
# library (argument parsing, model downloads, an HTTP client with its own TLS) serves its command-line tools,
# yet the package's build forces it on, and it is half of the build. A plain variable here shadows that
# forced cache entry inside the vendored project, so it is neither built nor installed.
set(LLAMA_BUILD_COMMON OFF)
