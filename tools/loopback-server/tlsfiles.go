// The TLS certificate folder: ca.pem, server.pem and server.key, made on
// first use (a CA and a server certificate for 127.0.0.1 and localhost).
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
	now := time.Now()
	tmpl := &x509.Certificate{
		Subject:               pkix.Name{CommonName: "quenvale loopback CA"},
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
	if err := writeKey(filepath.Join(dir, "ca.key"), key); err != nil {
		return nil, nil, err
	}
	if err := writeFileAtomic(filepath.Join(dir, "ca.pem"), pemBlock("CERTIFICATE", der), 0o644); err != nil {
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
	pair, err := tls.LoadX509KeyPair(certPath, keyPath)
	if err != nil {
		return nil, err
	}
	return &tls.Config{Certificates: []tls.Certificate{pair}, MinVersion: tls.VersionTLS12}, nil
}
