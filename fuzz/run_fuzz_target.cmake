# Runs a fuzz target for RUNS inputs from a fresh copy of its seeds
# (cmake -DFUZZER=... -DSEEDS=... -DCORPUS=... -DRUNS=... -P run_fuzz_target.cmake).
file(REMOVE_RECURSE ${CORPUS})
file(COPY ${SEEDS}/ DESTINATION ${CORPUS})
execute_process(COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=4096 ${CORPUS} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a failing input (exit ${result})")
endif()
