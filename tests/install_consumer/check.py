import brindlecrest_tkcore as m

assert m.abi_info_py().startswith("brindlecrest_tkcore c-api+"), m.abi_info_py()
print(m.__file__)
