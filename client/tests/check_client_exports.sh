#!/bin/sh
# Checks that the interface library exports the client side: the proxy, its
# template base and the binding and parcel calls.
#   check_client_exports.sh LIBRARY
set -eu
symbols=$(nm -D --defined-only -C "$1" | sed 's/^[0-9a-f]* [A-Za-z] //')
ns='aidl::vendor::zelto::hardware::hwsched'
failed=0
for wanted in \
    "$ns::ISchedAidlInterface::fromBinder(ndk::SpAIBinder const&)" \
    "$ns::ISchedAidlInterface::writeToParcel(AParcel*," \
    "$ns::ISchedAidlInterface::readFromParcel(AParcel const*," \
    "$ns::BpSchedAidlInterface::BpSchedAidlInterface(ndk::SpAIBinder const&)" \
    "$ns::BpSchedAidlInterface::~BpSchedAidlInterface()" \
    "$ns::BpSchedAidlInterface::cur_time(" \
    "$ns::BpSchedAidlInterface::get_sched_data(" \
    "$ns::BpSchedAidlInterface::sched_msg(" \
    "$ns::BpSchedAidlInterface::getInterfaceVersion(" \
    "$ns::BpSchedAidlInterface::getInterfaceHash(" \
    "vtable for $ns::BpSchedAidlInterface" \
    "typeinfo for $ns::BpSchedAidlInterface" \
    "ndk::BpCInterface<$ns::ISchedAidlInterface>::asBinder()" \
    "ndk::BpCInterface<$ns::ISchedAidlInterface>::isRemote()" \
    "ndk::BpCInterface<$ns::ISchedAidlInterface>::dump(" \
    "vtable for ndk::BpCInterface<$ns::ISchedAidlInterface>"; do
  if ! printf '%s\n' "$symbols" | grep -qF -- "$wanted"; then
    echo "missing export: $wanted"
    failed=1
  fi
done
exit $failed
