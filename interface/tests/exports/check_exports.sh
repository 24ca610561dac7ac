#!/bin/sh
# Checks the dynamic symbol table of the interface library: the exported
# classes and static members are there; nothing else of ours is, in
# particular neither the dispatcher nor the class handle.
#   check_exports.sh LIBRARY
set -eu
library=$1
symbols=$(nm -D --defined-only -C "$library" | sed 's/^[0-9a-f]* [A-Za-z] //')
ns='aidl::vendor::zelto::hardware::hwsched'
failed=0

for wanted in \
    "$ns::ISchedAidlInterface::descriptor" \
    "$ns::ISchedAidlInterface::hash" \
    "$ns::ISchedAidlInterface::default_impl" \
    "$ns::ISchedAidlInterface::setDefaultImpl(" \
    "$ns::ISchedAidlInterface::getDefaultImpl(" \
    "$ns::ISchedAidlInterface::ISchedAidlInterface(" \
    "$ns::ISchedAidlInterface::~ISchedAidlInterface(" \
    "$ns::BnSchedAidlInterface::BnSchedAidlInterface(" \
    "$ns::BnSchedAidlInterface::createBinder(" \
    "$ns::BnSchedAidlInterface::getInterfaceVersion(" \
    "$ns::BnSchedAidlInterface::getInterfaceHash(" \
    "vtable for $ns::BnSchedAidlInterface" \
    "ndk::BnCInterface<$ns::ISchedAidlInterface>::asBinder(" \
    "ndk::BnCInterface<$ns::ISchedAidlInterface>::isRemote(" \
    "vtable for ndk::BnCInterface<$ns::ISchedAidlInterface>" \
    "$ns::ISchedAidlInterfaceDefault::cur_time(" \
    "$ns::ISchedAidlInterfaceDefault::get_sched_data(" \
    "$ns::ISchedAidlInterfaceDefault::sched_msg(" \
    "$ns::ISchedAidlInterfaceDefault::getInterfaceVersion(" \
    "$ns::ISchedAidlInterfaceDefault::getInterfaceHash(" \
    "$ns::ISchedAidlInterfaceDefault::asBinder(" \
    "$ns::ISchedAidlInterfaceDefault::isRemote(" \
    "vtable for $ns::ISchedAidlInterfaceDefault"; do
  if ! printf '%s\n' "$symbols" | grep -qF -- "$wanted"; then
    echo "missing export: $wanted"
    failed=1
  fi
done

# Only the exported classes' members, vtables and type information may show:
# nothing else of ours, and none of the standard library's template code.
classes="$ns::(ISchedAidlInterface|BnSchedAidlInterface|ISchedAidlInterfaceDefault|BpSchedAidlInterface)|ndk::(BnCInterface|BpCInterface)<$ns::ISchedAidlInterface>"
unexpected=$(printf '%s\n' "$symbols" \
    | grep -vE "^((vtable|typeinfo|typeinfo name|guard variable) for )?($classes)(::|\$)" || true)
if [ -n "$unexpected" ]; then
  echo "exported but not part of the interface:"
  printf '%s\n' "$unexpected"
  failed=1
fi

for hidden in _onTransact ISchedAidlInterface_class "::internal::" "(anonymous namespace)"; do
  if printf '%s\n' "$symbols" | grep -qF -- "$hidden"; then
    echo "exported but must stay hidden: $(printf '%s\n' "$symbols" | grep -F -- "$hidden")"
    failed=1
  fi
done

exit $failed
