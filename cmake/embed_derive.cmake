# Build step of tarnvel_embed for one file: its SHA-256 as hex text into
# DIGEST and, when GZIP is set, a gzip -9 copy into GZIP (no name or time
# stamp inside, so the bytes depend only on the file's own).
file(SHA256 "${IN}" sum)
file(WRITE "${DIGEST}" "${sum}")
if(GZIP)
  execute_process(COMMAND "${GZIP_TOOL}" -9 -n -c INPUT_FILE "${IN}" OUTPUT_FILE "${GZIP}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${GZIP}")
    message(FATAL_ERROR "gzip ${IN}: ${rc}")
  endif()
endif()
