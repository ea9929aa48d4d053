# A stand-in for the SDK's kernel.mk: KernelPackage NAME reads the kmod's
# definition and adds these targets:
#   ipkg-kmod-NAME   FILES into lib/modules/$(LINUX_VERSION), AUTOLOAD into
#                    etc/modules.d/PRIORITY-NAME ("module MODPARAMS.module"
#                    a line), then KernelPackage/NAME/install
#   info-kmod-NAME   DEPENDS, AUTOLOAD, the module parameters written at
#                    boot, and the config section
# The SDK's own Build/Compile for kmods is the package's; LINUX_DIR,
# KERNEL_MAKE_FLAGS and KBUILD_EXTRA_SYMBOLS come from the command line.
LINUX_VERSION?=6.6.0
AutoLoad=$(1) $(2)
AutoProbe=- $(1)

define KernelPackage/targets
.PHONY: ipkg-kmod-$(1) info-kmod-$(1)
ipkg-kmod-$(1):
	rm -rf $(IPKG_DIR)/kmod-$(1)
	mkdir -p $(IPKG_DIR)/kmod-$(1)/lib/modules/$(LINUX_VERSION)
	$(foreach f,$(FILES),cp $(f) $(IPKG_DIR)/kmod-$(1)/lib/modules/$(LINUX_VERSION)/;)
	$(if $(AUTOLOAD),mkdir -p $(IPKG_DIR)/kmod-$(1)/etc/modules.d; \
		$(foreach m,$(wordlist 2,99,$(AUTOLOAD)),echo '$(m)$(if $(MODPARAMS.$(m)), $(MODPARAMS.$(m)))' \
			>>$(IPKG_DIR)/kmod-$(1)/etc/modules.d/$(word 1,$(AUTOLOAD))-$(1);))
	$$(call KernelPackage/$(1)/install,$(IPKG_DIR)/kmod-$(1))

info-kmod-$(1):
	@printf '%s\n' $(call shquote,DEPENDS=$(strip $(DEPENDS)))
	@printf '%s\n' $(call shquote,AUTOLOAD=$(strip $(AUTOLOAD)))
	@printf '%s\n' $(call shquote,CONFIG=$(strip $(KernelPackage/$(1)/config)))
endef

define KernelPackage
$(foreach v,$(package_fields),$(eval $(v):=))
$(eval $(KernelPackage/$(1)))
$(eval $(call KernelPackage/targets,$(1)))
endef
