set(BC_FUZZ_TARGETS
  run_request decompress_request decompose compressor_config compress_fact pipeline_batch
  state_records parse_header b62_decode registry_file round_trip)
