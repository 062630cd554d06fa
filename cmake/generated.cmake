# Constant data turned into C++ sources at build time. Each generator appends
# its outputs to QB_GENERATED_SOURCES.
