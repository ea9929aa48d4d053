# A stand-in for the SDK's package.mk: BuildPackage NAME reads the
# package's definition as the SDK does and adds these targets:
#   prepare          Build/Prepare
#   compile          Build/Configure, Build/Compile, and with PKG_INSTALL
#                    Build/Install (DESTDIR=$(PKG_INSTALL_DIR))
#   ipkg-NAME        Package/NAME/install into $(IPKG_DIR)/NAME
#   info-NAME        what the SDK reads from the definition, one KEY=value
#                    a line: DEPENDS, CONFFILES
PKG_BUILD_DIR:=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR:=$(PKG_BUILD_DIR)/ipkg-install

define Build/Prepare
	mkdir -p $(PKG_BUILD_DIR)
endef
Build/Configure:=
Build/Compile:=
define Build/Install
endef

.PHONY: prepare compile
prepare:
	$(call Build/Prepare)

compile:
	$(call Build/Configure)
	$(call Build/Compile)
	$(if $(PKG_INSTALL),$(call Build/Install))

# Only what the feed's definitions set is cleared between packages.
package_fields:=SECTION CATEGORY SUBMENU TITLE DEPENDS PKGARCH FILES AUTOLOAD

define BuildPackage/targets
.PHONY: ipkg-$(1) info-$(1)
ipkg-$(1):
	rm -rf $(IPKG_DIR)/$(1)
	mkdir -p $(IPKG_DIR)/$(1)
	$$(call Package/$(1)/install,$(IPKG_DIR)/$(1))

info-$(1):
	@printf '%s\n' $(call shquote,DEPENDS=$(strip $(DEPENDS)))
	@printf '%s\n' $(call shquote,CONFFILES=$(strip $(Package/$(1)/conffiles)))
endef

define BuildPackage
$(foreach v,$(package_fields),$(eval $(v):=))
$(eval $(Package/$(1)))
$(eval $(call BuildPackage/targets,$(1)))
endef
