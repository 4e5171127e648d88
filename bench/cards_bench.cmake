# Social cards: cards drawn per second on one core and across every core,
# the canvas preparation a build pays once, and the rebuild that finds
# every card already on disk.
add_executable(cards_bench ${CMAKE_CURRENT_LIST_DIR}/cards_bench.cpp)
target_link_libraries(cards_bench PRIVATE skav_site skav_base)
