# The Y4M fuzzer reads streams through the command-line tool's library.
target_link_libraries(y4m_fuzzer PRIVATE quillix_cli)
