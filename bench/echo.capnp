# The Cap'n Proto peer's interface: the same string-in, string-out call as
# the other peers, and the server's counts.
@0xb7bc49799e51093c;

interface EchoRpc {
  call @0 (data :Data) -> (data :Data);
  stats @1 () -> (arrived :UInt64, allocations :UInt64);
}
