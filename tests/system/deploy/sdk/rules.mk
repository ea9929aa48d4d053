# A stand-in for the OpenWrt SDK's rules.mk, for tests/system/deploy: the
# variables the feed's Makefiles use, with OpenWrt's values, pointing into a
# scratch tree. Given on the command line: TOPDIR (this directory),
# BUILD_DIR, STAGING_DIR, IPKG_DIR (where package contents are staged).
INCLUDE_DIR:=$(TOPDIR)/include
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
# a text as one single-quoted shell word
shquote='$(subst ','\'',$(1))'
