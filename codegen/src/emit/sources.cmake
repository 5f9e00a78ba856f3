target_sources(codegen PRIVATE)
