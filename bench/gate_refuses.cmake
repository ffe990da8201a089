# The gate given the program and a build that counts at half its speed: the
# gate must fail, naming the slow build alone.
execute_process(COMMAND ${BENCH} --gate --build program ${PROGRAM} --build slow ${SLOW}
    RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
message("${said}")
string(REGEX MATCH "\n  slow +[0-9.]+   FAILED: it counts slower than the machine" slow_refused "${said}")
string(REGEX MATCH "\n  program +[0-9.]+   passed" program_passed "${said}")
if(NOT status EQUAL 1 OR NOT slow_refused OR NOT program_passed)
    message(FATAL_ERROR "FAILED: the gate ended with status ${status}; it must fail (1) on the slow build "
        "alone and pass the program")
endif()
message("ok: the gate refuses the slow build and passes the program")
