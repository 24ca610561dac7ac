# Shared by scripts/cross-test and scripts/package --arch arm64: lets this
# machine exec aarch64 executables directly. The kernel hands them to
# qemu-aarch64 through binfmt_misc, which a container may not have set up;
# QEMU_LD_PREFIX points the emulator at the cross sysroot.
#
#   enable_aarch64_emulation
enable_aarch64_emulation() {
  export QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
  local binfmt=/proc/sys/fs/binfmt_misc sudo=""
  [ ! -e "$binfmt/qemu-aarch64" ] || return 0
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  [ -e "$binfmt/register" ] || $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
  grep -v '^#' /usr/lib/binfmt.d/qemu-aarch64.conf | $sudo tee "$binfmt/register" >/dev/null
}
