# Build step of tarnvel_embed for one file: its SHA-256 as hex text into DIGEST.
file(SHA256 "${IN}" sum)
file(WRITE "${DIGEST}" "${sum}")
