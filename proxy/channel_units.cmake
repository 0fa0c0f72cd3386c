# The channel's ends and the BMC's own requests: opening the current
# channel, the farewell, the event-log lines and the shutdown timers; the
# start-up steps both daemons share.
target_sources(nuv_proxy PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/bmc_requests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/channel_ends.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
)
