# Runs speedwalk_presses into the speed walker and compares the SHA-256 of what
# the walker prints with the digest in DIGEST; then names how many lists and
# distinct speeds that was. Both programs run through EMULATOR, a list (the
# cross build's emulator and its arguments), or directly when it is empty.
#   cmake -DPRESSES=EXE -DWALKER=EXE -DDIGEST=FILE -DWORK=DIR -DPROCESSOR=NAME
#         [-DEMULATOR=COMMAND;ARGS...] -P check_digest.cmake
set(presses ${WORK}/presses.txt)
set(speeds ${WORK}/speeds.txt)
execute_process(COMMAND ${EMULATOR} ${PRESSES} OUTPUT_FILE ${presses} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "speedwalk_presses failed: ${status}")
endif()
execute_process(COMMAND ${EMULATOR} ${WALKER} INPUT_FILE ${presses} OUTPUT_FILE ${speeds}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "speedwalk failed on ${presses}: ${status}")
endif()

file(SHA256 ${speeds} actual)
file(STRINGS ${DIGEST} stored LIMIT_COUNT 1)
string(REGEX MATCH "^[0-9a-f]+" expected "${stored}")
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "speedwalk: the speeds for ${presses} have the SHA-256 ${actual}, "
                      "${DIGEST} holds ${expected}; the speeds are in ${speeds}")
endif()

# One line out per list of presses.
file(STRINGS ${speeds} lines)
list(LENGTH lines count)
list(REMOVE_DUPLICATES lines)
list(LENGTH lines distinct)
set(where ${PROCESSOR})
if(EMULATOR)
  list(GET EMULATOR 0 runner)
  get_filename_component(runner ${runner} NAME)
  string(APPEND where ", under ${runner}")
endif()
get_filename_component(digest_name ${DIGEST} NAME)
message("speedwalk: ${count} lists of presses, ${distinct} distinct speeds, as in ${digest_name} (${where})")
