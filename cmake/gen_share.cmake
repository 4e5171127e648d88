# Writes the man page and the shell completions that skav prints from its
# command-line definition: cmake -DSKAV=<program> -DOUT=<folder> -P gen_share.cmake
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${SKAV}" man OUTPUT_FILE "${OUT}/skav.1" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${SKAV}" completions bash OUTPUT_FILE "${OUT}/skav.bash" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${SKAV}" completions zsh OUTPUT_FILE "${OUT}/_skav" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${SKAV}" completions fish OUTPUT_FILE "${OUT}/skav.fish" COMMAND_ERROR_IS_FATAL ANY)
