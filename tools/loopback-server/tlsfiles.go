// The TLS certificate folder: ca.pem, server.pem and server.key, made on
// first use (a CA and a server certificate for 127.0.0.1 and localhost),
// and client certificates for mutual TLS beside them: client.pem and
// client.key signed by the same CA, and other-client.pem and
// other-client.key signed by an unrelated CA (other-ca.pem).
package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/pem"
	"errors"
	"fmt"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"time"
)

func exists(path string) bool {
	_, err := os.Stat(path)
	return err == nil
}

// writeFileAtomic writes data under a temporary name and renames it, so a
// reader never sees half a file.
func writeFileAtomic(path string, data []byte, mode os.FileMode) error {
	tmp, err := os.CreateTemp(filepath.Dir(path), ".tmp-*")
	if err != nil {
		return err
	}
	defer os.Remove(tmp.Name())
	if err := tmp.Chmod(mode); err != nil {
		tmp.Close()
		return err
	}
	if _, err := tmp.Write(data); err != nil {
		tmp.Close()
		return err
	}
	if err := tmp.Close(); err != nil {
		return err
	}
	return os.Rename(tmp.Name(), path)
}

func pemBlock(kind string, der []byte) []byte {
	return pem.EncodeToMemory(&pem.Block{Type: kind, Bytes: der})
}

func serial() (*big.Int, error) {
	return rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 120))
}

// newKeyCert makes a P-256 key and a certificate from tmpl, signed by
// parent/parentKey (self-signed when parent is nil).
func newKeyCert(tmpl *x509.Certificate, parent *x509.Certificate, parentKey *ecdsa.PrivateKey) (*ecdsa.PrivateKey, []byte, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, nil, err
	}
	if tmpl.SerialNumber, err = serial(); err != nil {
		return nil, nil, err
	}
	if parent == nil {
		parent, parentKey = tmpl, key
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, parent, &key.PublicKey, parentKey)
	return key, der, err
}

func writeKey(path string, key *ecdsa.PrivateKey) error {
	der, err := x509.MarshalECPrivateKey(key)
	if err != nil {
		return err
	}
	return writeFileAtomic(path, pemBlock("EC PRIVATE KEY", der), 0o600)
}

func readCA(dir string) (*x509.Certificate, *ecdsa.PrivateKey, error) {
	pair, err := tls.LoadX509KeyPair(filepath.Join(dir, "ca.pem"), filepath.Join(dir, "ca.key"))
	if err != nil {
		return nil, nil, err
	}
	cert, err := x509.ParseCertificate(pair.Certificate[0])
	if err != nil {
		return nil, nil, err
	}
	key, ok := pair.PrivateKey.(*ecdsa.PrivateKey)
	if !ok {
		return nil, nil, errors.New("ca.key is not an EC key")
	}
	return cert, key, nil
}

// makeCA writes a new CA (ca.pem, ca.key) into dir.
func makeCA(dir string) (*x509.Certificate, *ecdsa.PrivateKey, error) {
	return makeNamedCA(dir, "ca", "quenvale loopback CA")
}

// makeNamedCA writes a new CA as name.pem and name.key into dir.
func makeNamedCA(dir, name, commonName string) (*x509.Certificate, *ecdsa.PrivateKey, error) {
	now := time.Now()
	tmpl := &x509.Certificate{
		Subject:               pkix.Name{CommonName: commonName},
		NotBefore:             now.Add(-time.Hour),
		NotAfter:              now.AddDate(10, 0, 0),
		IsCA:                  true,
		BasicConstraintsValid: true,
		KeyUsage:              x509.KeyUsageCertSign | x509.KeyUsageCRLSign,
	}
	key, der, err := newKeyCert(tmpl, nil, nil)
	if err != nil {
		return nil, nil, err
	}
	if err := writeKey(filepath.Join(dir, name+".key"), key); err != nil {
		return nil, nil, err
	}
	if err := writeFileAtomic(filepath.Join(dir, name+".pem"), pemBlock("CERTIFICATE", der), 0o644); err != nil {
		return nil, nil, err
	}
	cert, err := x509.ParseCertificate(der)
	return cert, key, err
}

// makeServerCert writes server.pem and server.key, signed by the CA.
func makeServerCert(dir string, ca *x509.Certificate, caKey *ecdsa.PrivateKey) error {
	now := time.Now()
	tmpl := &x509.Certificate{
		Subject:     pkix.Name{CommonName: "localhost"},
		NotBefore:   now.Add(-time.Hour),
		NotAfter:    now.AddDate(10, 0, 0),
		DNSNames:    []string{"localhost"},
		IPAddresses: []net.IP{net.IPv4(127, 0, 0, 1)},
		KeyUsage:    x509.KeyUsageDigitalSignature,
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	key, der, err := newKeyCert(tmpl, ca, caKey)
	if err != nil {
		return err
	}
	if err := writeKey(filepath.Join(dir, "server.key"), key); err != nil {
		return err
	}
	return writeFileAtomic(filepath.Join(dir, "server.pem"), pemBlock("CERTIFICATE", der), 0o644)
}

// makeClientCert writes name.pem and name.key into dir: a client
// certificate for commonName signed by the CA.
func makeClientCert(dir, name, commonName string, ca *x509.Certificate, caKey *ecdsa.PrivateKey) error {
	now := time.Now()
	tmpl := &x509.Certificate{
		Subject:     pkix.Name{CommonName: commonName},
		NotBefore:   now.Add(-time.Hour),
		NotAfter:    now.AddDate(10, 0, 0),
		KeyUsage:    x509.KeyUsageDigitalSignature,
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth},
	}
	key, der, err := newKeyCert(tmpl, ca, caKey)
	if err != nil {
		return err
	}
	if err := writeKey(filepath.Join(dir, name+".key"), key); err != nil {
		return err
	}
	return writeFileAtomic(filepath.Join(dir, name+".pem"), pemBlock("CERTIFICATE", der), 0o644)
}

// makeClientFiles makes what is missing of the client certificates: the
// folder CA's (when its key is there to sign with) and the unrelated CA's.
func makeClientFiles(dir string) error {
	if !exists(filepath.Join(dir, "client.pem")) || !exists(filepath.Join(dir, "client.key")) {
		if exists(filepath.Join(dir, "ca.key")) {
			ca, caKey, err := readCA(dir)
			if err != nil {
				return err
			}
			if err := makeClientCert(dir, "client", "quenvale loopback client", ca, caKey); err != nil {
				return err
			}
		}
	}
	if !exists(filepath.Join(dir, "other-client.pem")) || !exists(filepath.Join(dir, "other-client.key")) {
		ca, caKey, err := makeNamedCA(dir, "other-ca", "unrelated loopback CA")
		if err != nil {
			return err
		}
		if err := makeClientCert(dir, "other-client", "unrelated loopback client", ca, caKey); err != nil {
			return err
		}
	}
	return nil
}

// requireClientCerts makes tc require a client certificate that verifies
// against the certificates of the PEM file caPath.
func requireClientCerts(tc *tls.Config, caPath string) error {
	data, err := os.ReadFile(caPath)
	if err != nil {
		return err
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(data) {
		return fmt.Errorf("%s holds no PEM certificate", caPath)
	}
	tc.ClientCAs = pool
	tc.ClientAuth = tls.RequireAndVerifyClientCert
	return nil
}

// tlsVersion reads "1.2" or "1.3".
func tlsVersion(text string) (uint16, error) {
	switch text {
	case "1.2":
		return tls.VersionTLS12, nil
	case "1.3":
		return tls.VersionTLS13, nil
	}
	return 0, fmt.Errorf("TLS version %q is not 1.2 or 1.3", text)
}

// loadTLS returns the server's TLS configuration from dir, first making
// what is missing: with no server certificate, one is signed by the CA in
// dir (ca.pem with ca.key), or by a new CA when dir holds neither. A
// ca.pem without its key is left alone and reported.
func loadTLS(dir string) (*tls.Config, error) {
	if err := os.MkdirAll(dir, 0o755); err != nil {
		return nil, err
	}
	certPath, keyPath := filepath.Join(dir, "server.pem"), filepath.Join(dir, "server.key")
	if !exists(certPath) || !exists(keyPath) {
		var ca *x509.Certificate
		var caKey *ecdsa.PrivateKey
		var err error
		switch caPem, caKeyPath := filepath.Join(dir, "ca.pem"), filepath.Join(dir, "ca.key"); {
		case exists(caPem) && exists(caKeyPath):
			ca, caKey, err = readCA(dir)
		case exists(caPem):
			err = fmt.Errorf("%s has ca.pem but no ca.key to sign a server certificate with", dir)
		default:
			ca, caKey, err = makeCA(dir)
		}
		if err != nil {
			return nil, err
		}
		if err := makeServerCert(dir, ca, caKey); err != nil {
			return nil, err
		}
	}
	if err := makeClientFiles(dir); err != nil {
		return nil, err
	}
	pair, err := tls.LoadX509KeyPair(certPath, keyPath)
	if err != nil {
		return nil, err
	}
	return &tls.Config{Certificates: []tls.Certificate{pair}, MinVersion: tls.VersionTLS12}, nil
}

// tlsVersionText names a negotiated version as the events show it.
func tlsVersionText(v uint16) string {
	switch v {
	case tls.VersionTLS12:
		return "1.2"
	case tls.VersionTLS13:
		return "1.3"
	}
	return fmt.Sprintf("0x%04x", v)
}
