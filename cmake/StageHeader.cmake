# Copies one library header into the tree that is installed under include/ravenpost/.
# In the source tree the headers name each other by layer ("net/block_socket.h"); installed,
# they sit one folder down, so those names get the "ravenpost/" prefix and resolve with the
# consumer's ordinary -I PREFIX/include.
#   cmake -DIN=source-header -DOUT=staged-header -P StageHeader.cmake
file(READ "${IN}" text)
string(REGEX REPLACE "#include ([\"<])(platform|util|net|smtp|message|outbox)/" "#include \\1ravenpost/\\2/"
       text "${text}")
file(WRITE "${OUT}" "${text}")
