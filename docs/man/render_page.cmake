# Turns the scdoc source SOURCE into the roff page ROFF and its gzipped copy
# ROFF.gz (gzip -9n, as Debian installs pages), without hyphenation. Run with cmake -P and
# SCDOC, GZIP, SOURCE, ROFF.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_FILE ${ROFF} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${ROFF})
  message(FATAL_ERROR "scdoc failed on ${SOURCE} (${status})")
endif()
# No hyphenation: it would break names such as io_uring(7) across lines.
file(READ ${ROFF} roff)
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n" roff "${roff}")
file(WRITE ${ROFF} "${roff}")
execute_process(COMMAND ${GZIP} -9nc INPUT_FILE ${ROFF} OUTPUT_FILE ${ROFF}.gz RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${ROFF}.gz)
  message(FATAL_ERROR "gzip failed on ${ROFF} (${status})")
endif()
