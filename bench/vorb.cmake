# Storage file family: log appends against raw pwrite + fdatasync, open of a 1M-record family
# against sequential reads, and the rewrite against plain writes.
foreach(name wal_bench open_bench rewrite_bench)
  vorbix_bench(${name}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cc
    DEPS vorbix_vorb vorbix_util fmt::fmt)
endforeach()
